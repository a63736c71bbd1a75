"""The default (brace) form against Python's own str.format, and the
template classes' surface."""
import json
from pathlib import Path

import pytest

from orvaneai.query_flow import flow_nodes, flow_templates
from orvaneai.prompts import answer_preamble

TRICKY = ['{x}', "it's \"q\"", "line1\nline2", "Zürich €", ["a", "b"], {"k": ("v",)}, None, 1.5]


@pytest.mark.parametrize("value", TRICKY)
def test_values_render_as_str_format_does_and_are_not_reparsed(value):
    text = "<{a}> {{literal}} <{a}> {b}"
    values = dict(a=value, b="{a}", extra="ignored")
    assert flow_nodes.PromptTemplate.from_template(text).format(values) == text.format(**values)


@pytest.mark.parametrize("name,values", [
    ("SQL_PREFIX", dict(dialect="mssql")),
    ("GET_RELEVANT_TABLE_NAMES_TEMPLATE", dict(user_question='Who {is} "top"?', table_names_from_db="a,b")),
    ("REWRITE_QUESTION_TEMPLATE", dict(user_question="q\n", schemas_from_all_tables="T(x) {}")),
])
def test_system_brace_templates_render_as_str_format_does(name, values):
    text = getattr(flow_templates, name)
    assert flow_nodes.PromptTemplate.from_template(text).format(**values) == text.format(**values)


def test_missing_value_is_a_key_error_naming_it():
    template = flow_nodes.ChatPromptTemplate.from_messages(
        [("system", flow_templates.SQL_PREFIX), ("user", flow_templates.GET_RELEVANT_TABLE_NAMES_TEMPLATE)])
    with pytest.raises(KeyError, match="table_names_from_db"):
        template.format_messages({"dialect": "mysql", "user_question": "q"})


@pytest.mark.parametrize("text", ["a } b", "a { b", "{}", "{0}", "{a.b}", "{a[0]}", "{a!r}", "{a:>4}"])
def test_malformed_or_unsupported_placeholders_are_value_errors(text):
    with pytest.raises(ValueError, match="'[{}]"):
        flow_nodes.PromptTemplate.from_template(text)


def test_relevant_table_prompt_tail_is_appended_unrendered():
    template = flow_nodes.ChatPromptTemplate.from_messages(
        [("system", flow_templates.SQL_PREFIX), ("user", flow_templates.GET_RELEVANT_TABLE_NAMES_TEMPLATE)])
    messages = template.format_messages(dialect="sqlite", user_question="q", table_names_from_db="t1,t2")
    messages[1].content += flow_templates.TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE
    assert messages[1].content.endswith('{"relevant_tables": ["TABLE_NAME_1", "TABLE_NAME_2"]}.\n  </task>\n')
    # Rendering again gives fresh messages: the change stays with the caller's copy.
    again = template.format_messages(dialect="sqlite", user_question="q", table_names_from_db="t1,t2")
    assert again[1].content + flow_templates.TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE == messages[1].content


def test_values_by_dict_and_keyword_and_formats():
    template = flow_nodes.PromptTemplate.from_template("{a}{b}")
    assert template.format({"a": 1, "b": 2}, b=3) == "13"
    assert template.template == "{a}{b}" and template.template_format == "f-string"
    with pytest.raises(TypeError):
        template.format({"a": 1}, {"b": 2})
    with pytest.raises(ValueError, match="template_format 'mustache'"):
        flow_nodes.PromptTemplate.from_template("x", template_format="mustache")


@pytest.mark.parametrize("item", [("robot", "x"), ("system",), ("system", 3), "system: x", 7])
def test_from_messages_rejects_what_is_not_a_message(item):
    with pytest.raises((TypeError, ValueError)):
        flow_nodes.ChatPromptTemplate.from_messages([item])


def test_prompt_texts_are_exactly_the_written_ones():
    # tests/support/prompt_texts.json holds each text as the model must see it.
    expected = json.loads((Path(__file__).parents[2] / "support" / "prompt_texts.json").read_text())
    texts = {name: getattr(flow_templates, name) for name in flow_templates.__all__}
    texts["final_node_prompt"] = answer_preamble.final_node_prompt
    assert texts == expected
    assert answer_preamble.__all__ == ["final_node_prompt"]
    # flow_nodes holds the same objects, as a wildcard import leaves them.
    for name in flow_templates.__all__:
        assert getattr(flow_nodes, name) is getattr(flow_templates, name)
    assert flow_nodes.final_node_prompt is answer_preamble.final_node_prompt


class Shown:
    def __str__(self):
        return "shown {x}"


def test_values_of_other_types_take_their_str_and_iterators_their_items():
    template = flow_nodes.PromptTemplate.from_template("{a}|{b}|{c}")
    assert template.format(a=Shown(), b=zip("xy", [1, 2]), c=(n for n in range(2))) == \
        "shown {x}|[('x', 1), ('y', 2)]|[0, 1]"
