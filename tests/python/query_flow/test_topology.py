"""The query flow's topology driven through every branch with scripted steps."""

import pytest

from orvaneai.query_flow import flow_nodes, query_flow

STEPS = [
    "init_node", "table_names_lookup_node", "relevant_table_names_node",
    "relevant_schemas_node", "sql_generation_node", "rewrite_query_node",
    "sql_syntax_checker_node", "sql_execution_node", "pandas_generator_node",
    "pandas_executor_node", "final_response_generation_node",
    "pandas_error_handler_node", "sql_error_handler_node",
]


class Script:
    """Python steps whose SQL and analysis runs succeed or fail as scripted."""

    def __init__(self, sql, pandas):
        self.sql, self.pandas = list(sql), list(pandas)
        self.answers = 0

    def steps(self):
        steps = {name: (lambda state: {}) for name in STEPS}
        steps.update(
            init_node=flow_nodes.initialisation,
            relevant_schemas_node=lambda s: {"sql_generation_prompt_type": "generation"},
            sql_generation_node=lambda s: {"generated_sql_query": [f"q{len(s['generated_sql_query'])}"]},
            sql_execution_node=self.execute_sql,
            pandas_executor_node=self.execute_pandas,
            final_response_generation_node=self.answer,
            sql_error_handler_node=flow_nodes.handle_sql_error,
            pandas_error_handler_node=flow_nodes.handle_pandas_error,
        )
        return steps

    def execute_sql(self, state):
        ok = self.sql.pop(0)
        return {"execution_success": ok, "sql_execution_result": ["[(1,)]" if ok else "error"]}

    def execute_pandas(self, state):
        ok = self.pandas.pop(0)
        return {"python_execution_success": ok, "python_executed_output": "out" if ok else ""}

    def answer(self, state):
        self.answers += 1
        return {"final_response": f"answer {self.answers}",
                "image_path": None}


def run(script, inputs=None):
    graph = query_flow.StateGraph(query_flow.SQLState)
    query_flow.wire_query_flow(graph, script.steps())
    compiled = graph.compile()
    assert not compiled.runs_in_core
    return compiled.invoke_with_trace(inputs or {"user_question": "q", "save_path": "media"})


ROADS = [
    # name, SQL outcomes, analysis outcomes, super-steps, answer-step runs
    ("straight", [True], [True], 10, 1),
    ("one corrected SQL failure", [False, True], [True], 14, 1),
    ("four corrected SQL failures", [False] * 4 + [True], [True], 26, 1),
    ("rewrite then success", [False] * 5 + [True], [True], 33, 1),
    ("every SQL attempt fails", [False] * 6, [], 32, 1),
    ("one corrected analysis failure", [True], [False, True], 13, 2),
    ("every analysis run fails", [True], [False] * 3, 17, 4),
]


@pytest.mark.parametrize("name,sql,pandas,super_steps,answers", ROADS, ids=[r[0] for r in ROADS])
def test_super_step_counts_of_each_road(name, sql, pandas, super_steps, answers):
    script = Script(sql, pandas)
    state, trace = run(script)
    assert len(trace) == super_steps
    assert script.answers == answers
    assert script.sql == [] and script.pandas == []
    assert trace[-1] == ["final_response_generation_node"]
    assert state["final_response"] == f"answer {answers}"


def test_every_sql_failure_spends_corrections_then_the_rewrite():
    state, trace = run(Script([False] * 6, []))
    assert state["iteration_count"] == 5 and state["rewrite_count"] == 1
    assert state["generated_sql_query"] == ["q0", "q1", "q2", "q3", "q4", "q5"]
    # The answer step sees the failure message as the newest result.
    assert state["sql_execution_result"] == ["error"] * 6 + ["SQL generation failed after max iterations"]
    assert state["sql_failed"] is True
    assert state["execution_error"] == []
    assert trace[23:27] == [["sql_error_handler_node"], ["rewrite_query_node"],
                            ["relevant_table_names_node"], ["relevant_schemas_node"]]
    assert "pandas_generator_node" not in sum(trace, [])


def test_answer_step_runs_beside_the_analysis_handler():
    state, trace = run(Script([True], [False, True]))
    assert trace[9] == ["final_response_generation_node", "pandas_error_handler_node"]
    assert state["iteration_count_pandas"] == 1
    assert state["pandas_generation_prompt_type"] == "correction"
    assert state["final_response"] == "answer 2"


def test_runs_share_nothing_and_caller_keys_survive_initialisation():
    script = Script([False, True, False, True], [True, True])
    first, _ = run(script, {"user_question": "q", "max_iterations": 9,
                            "rewritten_question": "old", "iteration_count": 2})
    second, _ = run(script)
    # The first step replaces the limits and the rewrite, adds 0 to the counter.
    assert first["max_iterations"] == 5 and first["rewritten_question"] == ""
    assert first["iteration_count"] == 3
    assert second["iteration_count"] == 1
    assert second["generated_sql_query"] == ["q0", "q1"]
    assert list(first) == [k for k in query_flow.SQLState.keys() if k in first]


def test_core_steps_run_the_same_topology_without_python():
    steps = {name: query_flow.constant_step({}) for name in STEPS}
    steps.update(
        init_node=flow_nodes.initialisation,
        sql_execution_node=query_flow.constant_step(
            {"execution_success": False, "sql_execution_result": ["error"]}),
        sql_error_handler_node=flow_nodes.handle_sql_error,
        pandas_error_handler_node=flow_nodes.handle_pandas_error,
    )
    graph = query_flow.StateGraph(query_flow.SQLState)
    query_flow.wire_query_flow(graph, steps)
    compiled = graph.compile()
    assert compiled.runs_in_core
    state, trace = compiled.invoke_with_trace({"user_question": "q"})
    assert len(trace) == 32
    assert state["sql_execution_result"] == ["error"] * 6 + ["SQL generation failed after max iterations"]


def test_wiring_names_missing_and_unknown_steps():
    steps = Script([], []).steps()
    del steps["rewrite_query_node"]
    with pytest.raises(ValueError, match="no step given for 'rewrite_query_node'"):
        query_flow.wire_query_flow(query_flow.StateGraph(query_flow.SQLState), steps)
    steps = Script([], []).steps()
    steps["extra_node"] = lambda s: {}
    with pytest.raises(ValueError, match="'extra_node' is not a step"):
        query_flow.wire_query_flow(query_flow.StateGraph(query_flow.SQLState), steps)


def test_config_graph_defaults():
    assert query_flow._config_graph() == {
        "metadata": None, "tags": ["query_flow"], "max_concurrency": 20, "recursion_limit": 50}
