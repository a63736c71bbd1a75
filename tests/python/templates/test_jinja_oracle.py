"""Our Jinja2 renderer against Jinja2 itself, byte for byte: the system's own
templates with awkward values, and the rest of the supported subset."""
import datetime
import decimal

import jinja2
import pytest

from orvaneai.query_flow import flow_nodes, flow_templates

QUESTION = 'Which "top" {customers} spent > 1000€ in Zürich?\nAlso {{ this }} and {% that %} ok'
SCHEMAS = "CREATE TABLE \"Users\" (\n\tid INT, name TEXT -- 'quoted' {x}\n)"
QUERIES = [
    "SELECT name FROM \"Users\" WHERE note = '{x}'\nLIMIT 20;",
    "SELECT {{ y }}, '%} {%' FROM t",
]
ERRORS = ["(1054, \"Unknown column 'nam' in 'field list'\")", "syntax error at or near \"{\"\nLINE 1: ..."]
RESULTS = [
    [(decimal.Decimal("10.50"), datetime.date(2024, 1, 31), None, "Zoë"), (1, 2.5, True, "it's")],
    "[(1, 'a')]",
]


def jinja(text, values):
    return jinja2.Environment().from_string(text).render(**values)


def ours(text, values):
    return flow_nodes.PromptTemplate.from_template(text, template_format="jinja2").format(values)


SYSTEM_CASES = [
    ("CORRECT_SQL_TEMPLATE", lambda: dict(user_question=QUESTION, schemas_from_relevant_tables=SCHEMAS,
                                          zipped_queries_errors=list(zip(QUERIES, ERRORS)))),
    ("CORRECT_SQL_TEMPLATE", lambda: dict(user_question=QUESTION, zipped_queries_errors=[])),
    ("CORRECT_SQL_TEMPLATE", lambda: dict(zipped_queries_errors=zip(QUERIES, ERRORS), rewritten_question="x")),
    ("CORRECT_SQL_TEMPLATE", lambda: {}),
    ("PANDAS_SYSTEM_TEMPLATE", lambda: dict(save_path="media/ünï {x}/")),
    ("PANDAS_SYSTEM_TEMPLATE", lambda: dict(save_path="m", instructions=None)),
    ("PANDAS_HUMAN_TEMPLATE", lambda: dict(original_question=QUESTION,
                                           zipped_queries_results=list(zip(QUERIES, RESULTS)))),
    ("PANDAS_HUMAN_TEMPLATE", lambda: dict(original_question="", zipped_queries_results=zip(QUERIES[:1], RESULTS))),
]


@pytest.mark.parametrize("name,make_values", SYSTEM_CASES)
def test_system_templates_render_as_jinja2_does(name, make_values):
    text = getattr(flow_templates, name)
    assert ours(text, make_values()) == jinja(text, make_values())


def test_message_list_renders_as_jinja2_does():
    values = dict(dialect="postgresql", user_question=QUESTION, schemas_from_relevant_tables=SCHEMAS,
                  zipped_queries_errors=list(zip(QUERIES, ERRORS)))
    template = flow_nodes.ChatPromptTemplate.from_messages([
        flow_nodes.SystemMessageTemplate.from_template(flow_templates.SQL_PREFIX),
        flow_nodes.UserMessageTemplate.from_template(flow_templates.CORRECT_SQL_TEMPLATE, template_format="jinja2"),
    ])
    system, user = template.format_messages(values)
    assert (system.role, user.role) == ("system", "user")
    assert system.content == flow_templates.SQL_PREFIX.format(dialect="postgresql")
    assert user.content == jinja(flow_templates.CORRECT_SQL_TEMPLATE, values)
    assert 'index="2"' in user.content and 'index="3"' not in user.content


SUBSET_CASES = [
    ("{% for a, b in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}"
     "{{ loop.length }}:{{ a }}={{ b }};{% endfor %}", dict(xs=[("k", [1, "v"]), ["l", {"m": None}]])),
    ("{% for x in xs %}[{% for y in x %}{{ loop.index }}{{ y }}{% endfor %}]{{ loop.index }}{% endfor %}",
     dict(xs=["ab", [1.5, -0.0], ("t",)])),
    ("{% for k in d %}{{ k }}={{ d.k }},{% endfor %}{{ d.a }}|{{ d.zz }}", dict(d={"a": 1, "k": "kv"})),
    ("{{q}}{% for q in qs %}{{ q }}{% endfor %}{{ q }}", dict(q="o", qs=["i"])),
    ("{{ loop }}|{{ nothing }}|{{ n }}", dict(loop="outer", n=decimal.Decimal("3.10"))),
    ("a\r\nb\rc{{ x }}\n", dict(x="\r\n")),
    ("{{ x }}\n\n", dict(x=datetime.datetime(2024, 1, 31, 9, 5))),
    ("{ x } }} %} {x} {{x}}", dict(x=("{", "}"))),
    ("{% for a in undefined %}never{% endfor %}{%for a in xs%}{{a}}{%endfor%}", dict(xs=(1, 2))),
]


@pytest.mark.parametrize("text,values", SUBSET_CASES)
def test_supported_subset_renders_as_jinja2_does(text, values):
    assert ours(text, values) == jinja(text, values)


@pytest.mark.parametrize("text,values,error", [
    ("{% for a, b in xs %}{% endfor %}", dict(xs=[(1,)]), ValueError),
    ("{% for a, b in xs %}{% endfor %}", dict(xs=[(1, 2, 3)]), ValueError),
    ("{% for a, b in xs %}{% endfor %}", dict(xs=[5]), TypeError),
    ("{% for a in xs %}{% endfor %}", dict(xs=5), TypeError),
    ("{% for a in xs %}{% endfor %}", dict(xs=None), TypeError),
])
def test_render_errors_match_jinja2s_kind(text, values, error):
    with pytest.raises(error):
        jinja(text, values)
    with pytest.raises(error):
        ours(text, values)


@pytest.mark.parametrize("text,construct", [
    ("{{ x|upper }}", "filter"),
    ("{{ x() }}", "call"),
    ("{{ x[0] }}", "subscript"),
    ("{{ 'lit' }}", "string literal"),
    ("{{ a ~ b }}", "operator '~'"),
    ("{{ a or b }}", "operator 'or'"),
    ("{{ True }}", "literal 'True'"),
    ("{# c #}", "comment"),
    ("{%- for a in b %}{% endfor %}", "whitespace control '-'"),
    ("{% if a %}x{% endif %}", "tag 'if'"),
    ("{% macro m() %}{% endmacro %}", "tag 'macro'"),
    ("{% for a in b %}{{ loop.revindex }}{% endfor %}", "loop.revindex"),
])
def test_other_constructs_are_rejected_by_name(text, construct):
    jinja2.Environment().from_string(text)  # valid Jinja2, outside our subset
    with pytest.raises(ValueError, match="unsupported construct") as info:
        flow_nodes.PromptTemplate.from_template(text, template_format="jinja2")
    assert construct in str(info.value)
