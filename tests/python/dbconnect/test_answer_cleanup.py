"""utils.always_clean_json_formatter."""
import pytest


@pytest.mark.parametrize("text,expected", [
    ('```json\n{"a": 1}\n```', '{"a": 1}'),
    ('```JSON\n{"a": 1}\n```', 'JSON\n{"a": 1}'),
    ('```json\n{"code": "x = ```y```"}\n```', '{"code": "x = y"}'),
    ('  \n {"a": 1}\t\n', '{"a": 1}'),
    ('before ```json{"a": 1}``` after', 'before {"a": 1} after'),
    ('``````json', ''),
    ('\u3000\u00a0{"a": "é"}\u2029', '{"a": "é"}'),
    ('', ''),
    ('`` json ``', '`` json ``'),
])
def test_markers_removed_wherever_they_stand(utils, text, expected):
    assert utils.always_clean_json_formatter(text) == expected
    # the same as the plain text operations would give
    assert expected == text.replace("```json", "").replace("```", "").strip()


@pytest.mark.parametrize("value", [None, b"```json{}```", 3, ["```"]])
def test_only_text_is_taken(utils, value):
    with pytest.raises(TypeError, match="answer_text must be a str"):
        utils.always_clean_json_formatter(value)
