"""The main job as far as the package is built: draw the query flow's graph
and drive one question through it with scripted steps standing in for the
model and the database, once on the straight road and once with failed SQL
executions that are corrected, showing every super-step and the final state.
"""

import argparse

from orvaneai.query_flow import flow_nodes, query_flow

STEPS = [
    "init_node", "table_names_lookup_node", "relevant_table_names_node",
    "relevant_schemas_node", "sql_generation_node", "rewrite_query_node",
    "sql_syntax_checker_node", "sql_execution_node", "pandas_generator_node",
    "pandas_executor_node", "final_response_generation_node",
    "pandas_error_handler_node", "sql_error_handler_node",
]


def scripted_steps(sql_failures):
    outcomes = [False] * sql_failures + [True]

    def execute_sql(state):
        ok = outcomes.pop(0)
        return {"execution_success": ok,
                "sql_execution_result": ["[(42,)]" if ok else "relation \"order\" does not exist"]}

    steps = {name: (lambda state: {}) for name in STEPS}
    steps.update(
        init_node=flow_nodes.initialisation,
        table_names_lookup_node=lambda s: {"table_names_from_db": "customers, orders"},
        relevant_table_names_node=lambda s: {"relevant_tables": ["orders"]},
        relevant_schemas_node=lambda s: {"sql_generation_prompt_type": "generation",
                                         "schemas_from_relevant_tables": "CREATE TABLE orders (...)"},
        sql_generation_node=lambda s: {"generated_sql_query": ["SELECT count(*) FROM orders"]},
        sql_execution_node=execute_sql,
        pandas_generator_node=lambda s: {"pandas_code": "print(42)"},
        pandas_executor_node=lambda s: {"python_execution_success": True,
                                        "python_executed_output": "42\n"},
        final_response_generation_node=lambda s: {"final_response": "There are 42 orders.",
                                                  "image_path": None},
        sql_error_handler_node=flow_nodes.handle_sql_error,
        pandas_error_handler_node=flow_nodes.handle_pandas_error,
    )
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--question", default="How many orders are there?")
    args = parser.parse_args()
    for failures in (0, 2):
        graph = query_flow.StateGraph(query_flow.SQLState)
        query_flow.wire_query_flow(graph, scripted_steps(failures))
        compiled = graph.compile()
        if failures == 0:
            compiled.get_graph().print_ascii()
        state, trace = compiled.invoke_with_trace(
            {"user_question": args.question, "save_path": "media"}, query_flow._config_graph())
        print(f"\n{args.question!r} with {failures} failed SQL execution(s): "
              f"{len(trace)} super-steps")
        for i, names in enumerate(trace, 1):
            print(f"  {i:2d}. {', '.join(names)}")
        print(f"  final_response: {state['final_response']}")
        print(f"  sql_execution_result: {state['sql_execution_result']}")


if __name__ == "__main__":
    main()
