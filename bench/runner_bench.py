"""The query-flow topology with trivial steps, per invoke, side by side:

- orvane, core steps: every step and routing function is a core function,
  invoked from Python (one conversion in, one out);
- orvane, Python steps: Python callables as steps, the flow's routing functions;
- LangGraph: the same topology as a LangGraph StateGraph;
- a minimal pure-Python loop over the same topology and merge rules.

Two roads: the straight path (10 super-steps) and every SQL attempt failing
(32 super-steps). Prints microseconds per invoke and the ratios.

    .venv/bin/python bench/runner_bench.py [--repeat N]
"""

import argparse
import operator
import os
import sys
from typing import Annotated, Optional, TypedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import alternate, goal, report, speedup  # noqa: E402

from orvaneai.query_flow import flow_nodes, query_flow  # noqa: E402

STEPS = [
    "init_node", "table_names_lookup_node", "relevant_table_names_node",
    "relevant_schemas_node", "sql_generation_node", "rewrite_query_node",
    "sql_syntax_checker_node", "sql_execution_node", "pandas_generator_node",
    "pandas_executor_node", "final_response_generation_node",
    "pandas_error_handler_node", "sql_error_handler_node",
]
EDGES = [
    ("init_node", "table_names_lookup_node"),
    ("table_names_lookup_node", "relevant_table_names_node"),
    ("relevant_table_names_node", "relevant_schemas_node"),
    ("relevant_schemas_node", "sql_generation_node"),
    ("rewrite_query_node", "relevant_table_names_node"),
    ("sql_generation_node", "sql_syntax_checker_node"),
    ("sql_syntax_checker_node", "sql_execution_node"),
    ("pandas_generator_node", "pandas_executor_node"),
    ("final_response_generation_node", None),
    ("pandas_executor_node", "final_response_generation_node"),
]


# --- the policy in plain Python (for the Python-step variants) -------------

def initialisation(s):
    return {"iteration_count": 0, "max_iterations": 5, "rewrite_count": 0,
            "rewritten_question": "", "generated_sql_query": [], "execution_error": [],
            "sql_execution_result": [], "pandas_generation_prompt_type": "generation",
            "max_iterations_pandas": 3}


def handle_sql_error(s):
    ic, rc, mx = s["iteration_count"], s["rewrite_count"], s["max_iterations"]
    if ic < mx and rc == 0:
        return {"iteration_count": 1, "sql_generation_prompt_type": "correction"}
    if ic == mx and rc == 0:
        return {"rewrite_count": 1}
    return {"sql_execution_result": ["SQL generation failed after max iterations"],
            "iteration_count": 0}


def handle_pandas_error(s):
    if s.get("iteration_count_pandas", 0) < s["max_iterations_pandas"]:
        return {"iteration_count_pandas": 1, "pandas_generation_prompt_type": "correction"}
    return {"python_executed_output": "Python generation failed after max iterations",
            "iteration_count_pandas": 0}


def sql_execution_condition(s):
    return "pandas_generation" if s["execution_success"] else "sql_execution_error"


def pandas_execution_condition(s):
    return "final_response" if s["python_execution_success"] else "pandas_execution_error"


def sql_error_handler_condition(s):
    ic, rc, mx = s["iteration_count"], s["rewrite_count"], s["max_iterations"]
    if ic < mx and rc == 0:
        return "regenerate_sql_query"
    if ic == mx and rc == 0:
        return "rewrite_query"
    return "terminal_failure_response"


def pandas_error_handler_condition(s):
    return ("regenerate_pandas_code" if s.get("iteration_count_pandas", 0) < s["max_iterations_pandas"]
            else "terminal_failure_response")


BRANCHES = [
    ("pandas_executor_node", pandas_execution_condition,
     {"final_response": "final_response_generation_node",
      "pandas_execution_error": "pandas_error_handler_node"}),
    ("sql_execution_node", sql_execution_condition,
     {"pandas_generation": "pandas_generator_node",
      "sql_execution_error": "sql_error_handler_node"}),
    ("sql_error_handler_node", sql_error_handler_condition,
     {"regenerate_sql_query": "sql_generation_node",
      "terminal_failure_response": "final_response_generation_node",
      "rewrite_query": "rewrite_query_node"}),
    ("pandas_error_handler_node", pandas_error_handler_condition,
     {"regenerate_pandas_code": "pandas_generator_node",
      "terminal_failure_response": "final_response_generation_node"}),
]


def python_steps(sql_ok):
    steps = {name: (lambda s: {}) for name in STEPS}
    steps.update(
        init_node=initialisation,
        sql_generation_node=lambda s: {"generated_sql_query": ["SELECT 1"]},
        sql_execution_node=lambda s: {"execution_success": sql_ok,
                                      "sql_execution_result": ["[(1,)]" if sql_ok else "error"]},
        pandas_executor_node=lambda s: {"python_execution_success": True,
                                        "python_executed_output": "1"},
        final_response_generation_node=lambda s: {"final_response": "done"},
        sql_error_handler_node=handle_sql_error,
        pandas_error_handler_node=handle_pandas_error,
    )
    return steps


# --- orvane ----------------------------------------------------------------

def orvane_graph(steps):
    graph = query_flow.StateGraph(query_flow.SQLState)
    query_flow.wire_query_flow(graph, steps)
    return graph.compile()


def orvane_core(sql_ok):
    c = query_flow.constant_step
    steps = {name: c({}) for name in STEPS}
    steps.update(
        init_node=flow_nodes.initialisation,
        sql_generation_node=c({"generated_sql_query": ["SELECT 1"]}),
        sql_execution_node=c({"execution_success": sql_ok,
                              "sql_execution_result": ["[(1,)]" if sql_ok else "error"]}),
        pandas_executor_node=c({"python_execution_success": True, "python_executed_output": "1"}),
        final_response_generation_node=c({"final_response": "done"}),
        sql_error_handler_node=flow_nodes.handle_sql_error,
        pandas_error_handler_node=flow_nodes.handle_pandas_error,
    )
    compiled = orvane_graph(steps)
    assert compiled.runs_in_core
    return lambda inputs: compiled.invoke(inputs)


def orvane_python(sql_ok):
    compiled = orvane_graph(python_steps(sql_ok))
    return lambda inputs: compiled.invoke(inputs)


# --- LangGraph -------------------------------------------------------------

def langgraph_flow(sql_ok):
    from langgraph.graph import END, StateGraph

    class State(TypedDict, total=False):
        user_question: str
        follow_up_question: Annotated[list, operator.add]
        schemas_from_relevant_tables: str
        table_names_from_db: str
        relevant_tables: list
        generated_sql_query: Annotated[list, operator.add]
        sql_generation_prompt_type: str
        execution_success: bool
        execution_error: Annotated[list, operator.add]
        sql_execution_result: Annotated[list, operator.add]
        pandas_code: str
        use_pandas_ai_flag: bool
        image_path: Optional[str]
        python_executed_output: str
        save_path: str
        final_response: str
        iteration_count: Annotated[int, operator.add]
        iteration_count_pandas: Annotated[int, operator.add]
        rewrite_count: int
        rewritten_question: str
        max_iterations: int
        max_iterations_pandas: int
        python_execution_success: bool
        python_error_message: str
        pandas_generation_prompt_type: str

    graph = StateGraph(State)
    for name, step in python_steps(sql_ok).items():
        graph.add_node(name, step)
    graph.set_entry_point("init_node")
    for a, b in EDGES:
        graph.add_edge(a, b or END)
    for source, router, mapping in BRANCHES:
        graph.add_conditional_edges(source, router, mapping)
    compiled = graph.compile()
    config = {"recursion_limit": 50, "max_concurrency": 20, "tags": ["query_flow"]}
    return lambda inputs: compiled.invoke(inputs, config)


# --- minimal pure-Python loop ----------------------------------------------

RULES = {"follow_up_question": "append", "generated_sql_query": "append",
         "execution_error": "append", "sql_execution_result": "append",
         "iteration_count": "add", "iteration_count_pandas": "add"}


def pure_python(sql_ok):
    steps = python_steps(sql_ok)
    order = {name: i for i, name in enumerate(STEPS)}
    plain = {}
    for a, b in EDGES:
        plain.setdefault(a, []).append(b)
    branches = {source: (router, mapping) for source, router, mapping in BRANCHES}

    def invoke(inputs, limit=50):
        state = {}

        def merge(partial):
            for key, value in partial.items():
                rule = RULES.get(key)
                if rule == "append":
                    state.setdefault(key, []).extend(value)
                elif rule == "add":
                    state[key] = state.get(key, 0) + value
                else:
                    state[key] = value

        merge(inputs)
        scheduled = ["init_node"]
        count = 0
        while scheduled:
            count += 1
            if count > limit:
                raise RecursionError("limit")
            # The steps only read the state, so they get it as it is.
            partials = [steps[name](state) for name in scheduled]
            for partial in partials:
                merge(partial)
            nxt = set()
            for name in scheduled:
                for target in plain.get(name, ()):
                    if target:
                        nxt.add(target)
                if name in branches:
                    router, mapping = branches[name]
                    nxt.add(mapping[router(state)])
            scheduled = sorted(nxt, key=order.__getitem__) if len(nxt) > 1 else list(nxt)
        return state

    return invoke


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    inputs = {"user_question": "How many orders?", "save_path": "media"}
    variants = [("orvane, core steps", orvane_core), ("orvane, Python steps", orvane_python),
                ("LangGraph", langgraph_flow), ("pure-Python loop", pure_python)]
    print(f"Python {sys.version.split()[0]}; {args.rounds} alternating rounds of {args.repeat} invokes each "
          "(LangGraph: a tenth as many); times per invoke")
    for road, sql_ok, steps in (("straight path", True, 10), ("every SQL attempt fails", False, 32)):
        methods = {}
        for name, make in variants:
            fn = make(sql_ok)
            repeat = max(args.repeat // 10, 20) if name == "LangGraph" else args.repeat

            def batch(fn=fn, repeat=repeat):
                for _ in range(repeat):
                    fn(dict(inputs))
            methods[name] = (batch, repeat)
        raw = alternate({name: b for name, (b, _) in methods.items()}, args.rounds)
        times = {name: [t / methods[name][1] for t in ts] for name, ts in raw.items()}
        report(f"{road} ({steps} super-steps)", times, "orvane, core steps", unit=1e6, unit_name="us")
        goal("LangGraph / orvane core steps, median", speedup(times, "LangGraph", "orvane, core steps"), ">=", 100)
        goal("orvane Python steps / pure-Python loop, median",
             speedup(times, "orvane, Python steps", "pure-Python loop"), "<=", 2)


if __name__ == "__main__":
    main()
