"""Analysis-code generation and the answer step against the scripted server."""

import logging

import jinja2
import pytest
from chat_server import tool_call_reply

from orvaneai.prompts import answer_preamble, context
from orvaneai.query_flow import flow_nodes, flow_templates

STATE = {
    "user_question": "monthly sales?", "rewritten_question": "",
    "generated_sql_query": ["SELECT {month}, sum(amount) FROM orders", "SELECT 2"],
    "sql_execution_result": ["[('2024-01', Decimal('10.50'))]"],
    "save_path": "media/run-1", "pandas_generation_prompt_type": "generation",
}


def oracle(template, **values):
    return jinja2.Template(template).render(**values)


def test_generation_prompt_matches_jinja_and_pairs_stop_at_the_shorter_list(model):
    step = flow_nodes.PandasGenerator(model)
    system, user = step.generate_prompt(STATE)
    values = dict(original_question="monthly sales?",
                  zipped_queries_results=[(STATE["generated_sql_query"][0], STATE["sql_execution_result"][0])],
                  save_path="media/run-1")
    assert (system.role, user.role) == ("system", "user")
    assert system.content == oracle(flow_templates.PANDAS_SYSTEM_TEMPLATE, **values)
    assert user.content == oracle(flow_templates.PANDAS_HUMAN_TEMPLATE, **values)
    rewritten = step.generate_prompt(dict(STATE, rewritten_question="sum per month"))
    assert rewritten[1].content == oracle(flow_templates.PANDAS_HUMAN_TEMPLATE,
                                          **dict(values, original_question="sum per month"))


def test_correction_prompt_copies_braces_and_is_one_text(model):
    state = dict(STATE, pandas_generation_prompt_type="correction",
                 pandas_code="print(f'{x}')", python_error_message="NameError: name 'x' is not defined")
    want = ("The user asked the following question:\n            monthly sales?\n\n"
            "            You generated this python code:\n            print(f'{x}')\n\n"
            "            It fails with the following error:\n"
            "            NameError: name 'x' is not defined\n\n"
            "            Fix the python code above and return the new python code:")
    assert flow_nodes.PandasGenerator(model).generate_prompt(state) == want
    assert flow_nodes.PandasCorrection(model).generate_prompt(dict(state, pandas_generation_prompt_type="x")) == want
    with pytest.raises(ValueError, match="generation"):
        flow_nodes.PandasGenerator(model).generate_prompt(dict(state, pandas_generation_prompt_type="x"))
    with pytest.raises(KeyError, match="python_error_message"):
        flow_nodes.PandasCorrection(model).generate_prompt({"user_question": "q", "pandas_code": "x"})


def test_invoke_sends_the_prompt_and_returns_the_code(model, chat_server):
    chat_server.script(tool_call_reply("PythonCodeInput", {"code": "print(1)"}),
                       tool_call_reply("PythonCodeInput", {"code": "print(2)"}))
    step = flow_nodes.PandasGenerator(model)
    assert step.invoke(STATE) == {"pandas_code": "print(1)"}
    correction = dict(STATE, pandas_generation_prompt_type="correction", pandas_code="print(x)",
                      python_error_message="NameError: x")
    assert step.invoke(correction) == {"pandas_code": "print(2)"}
    first, second = (r.json for r in chat_server.requests)
    assert [m["role"] for m in first["messages"]] == ["system", "user"]
    assert second["messages"] == [{"role": "user", "content": step.generate_prompt(correction)}]
    assert first["tool_choice"]["function"]["name"] == "PythonCodeInput"


ANSWER_STATE = {
    "user_question": "how many?", "rewritten_question": "ignored",
    "generated_sql_query": ["SELECT a", "SELECT b", "SELECT 'c'"],
    "sql_execution_result": ["err", "None", "[(3,)]"],
    "pandas_code": "print(3)", "python_executed_output": "3\n",
}


def test_answer_prompt_pieces(monkeypatch):
    prompt = flow_nodes.GenerateResponse.compose_prompt(ANSWER_STATE)
    assert prompt.startswith(
        "User question: how many?\n"
        "SQL query: ['SELECT a', 'SELECT b', \"SELECT 'c'\"]\n"
        "SQL query result: [(3,)]\n"
        "Python code: print(3)\n"
        "Python executed result: 3\n\n"
        "Use the above result to address user's question. \n"
        "use context and instructions below from the user to present your answer in the best way.Only the anwer part")
    # After the SQL loop gave up no analysis ran: those pieces are empty.
    gave_up = {k: v for k, v in ANSWER_STATE.items() if k not in ("pandas_code", "python_executed_output")}
    assert "Python code: \nPython executed result: \n" in flow_nodes.GenerateResponse.compose_prompt(gave_up)
    with pytest.raises(ValueError, match="sql_execution_result is empty"):
        flow_nodes.GenerateResponse.compose_prompt(dict(ANSWER_STATE, sql_execution_result=[]))


def test_answer_step_console_lines_logs_and_current_instructions(model, chat_server, capsys, caplog,
                                                                 tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    step = flow_nodes.GenerateResponse(model)
    chat_server.script(tool_call_reply("GenerationOutput", {"final_response": "Three."}),
                       tool_call_reply("GenerationOutput", {"final_response": "3", "image_path": "media/a.png"}))
    saved = (context.context_prompt, context.custom_instructions)
    try:
        context.instruct_agent("", "")
        with caplog.at_level(logging.INFO, logger="orvaneai.query_flow.flow_nodes"):
            assert step.invoke(ANSWER_STATE) == {"final_response": "Three.", "image_path": ""}
        out = capsys.readouterr().out.splitlines()
        assert out[0] == "hahahaha : "
        assert out[1].startswith("General Response prompt: User question: how many?")
        sent = chat_server.requests[0].json["messages"]
        assert len(sent) == 1 and sent[0]["role"] == "user"
        assert sent[0]["content"].endswith(answer_preamble.final_node_prompt + "use context and instructions below")
        messages = [r.getMessage() for r in caplog.records if r.name == "orvaneai.query_flow.flow_nodes"]
        assert messages[0] == "Enter generate response"
        float(messages[1].removeprefix("Finish generating response, took "))

        context.set_instructions("Answer in one word.")
        assert step.invoke(ANSWER_STATE) == {"final_response": "3", "image_path": "media/a.png"}
        assert capsys.readouterr().out.startswith("hahahaha : Answer in one word.\n")
        assert chat_server.requests[1].json["messages"][0]["content"].endswith(
            "use context and instructions belowAnswer in one word.")
    finally:
        context.instruct_agent(*saved)
