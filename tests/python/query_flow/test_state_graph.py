"""The state-graph runner as hosts drive it from Python."""

import http.server
import io
import threading

import pytest

from orvaneai.query_flow import flow_nodes, query_flow
from orvaneai.query_flow.query_flow import END, StateGraph

SCHEMA = {"text": "replace", "items": "append", "count": "add"}


def chain(*steps, schema=SCHEMA):
    graph = StateGraph(schema)
    for i, step in enumerate(steps):
        graph.add_node(f"s{i}", step)
        if i:
            graph.add_edge(f"s{i - 1}", f"s{i}")
    graph.set_entry_point("s0")
    graph.add_edge(f"s{len(steps) - 1}", END)
    return graph.compile()


def test_merge_rules_and_what_steps_see():
    seen = []

    def first(state):
        seen.append(dict(state))
        return {"text": "a", "items": ["x"], "count": 2}

    def second(state):
        seen.append(dict(state))
        state["text"] = "mutating my copy changes nothing"
        return {"items": ["y"], "count": 3}

    out = chain(first, second).invoke({"count": 1, "items": ["in"]})
    assert out == {"text": "a", "items": ["in", "x", "y"], "count": 6}
    assert seen == [{"count": 1, "items": ["in"]},
                    {"text": "a", "items": ["in", "x"], "count": 3}]


class Step:
    def invoke(self, state, **kwargs):
        return {"text": "from invoke"}


@pytest.mark.parametrize("step,error,message", [
    (lambda s: None, TypeError, "step 's0' returned None"),
    (lambda s: ["x"], TypeError, "returned list"),
    (lambda s: {"nope": 1}, ValueError, "wrote 'nope', which is not a key"),
    (lambda s: {"items": "x"}, TypeError, "'items'; that key appends"),
    (lambda s: {"count": True}, TypeError, "'count'; that key adds"),
])
def test_bad_partials_are_named(step, error, message):
    with pytest.raises(error, match=message):
        chain(step).invoke({})


def test_objects_with_invoke_are_steps_and_step_errors_propagate_unchanged():
    assert chain(Step()).invoke({}) == {"text": "from invoke"}

    class Boom(Exception):
        pass

    def fail(state):
        raise Boom("model unreachable")

    with pytest.raises(Boom, match="model unreachable"):
        chain(fail).invoke({})


def test_routing_outcome_without_mapping_names_outcome_and_step():
    graph = StateGraph(SCHEMA)
    graph.add_node("decide", lambda s: {})
    graph.add_node("next", lambda s: {})
    graph.set_entry_point("decide")
    graph.add_conditional_edges("decide", lambda s: "sideways", {"on": "next", "off": END})
    with pytest.raises(ValueError, match="after step 'decide' returned 'sideways'"):
        graph.compile().invoke({})


def test_recursion_limit_from_the_run_configuration():
    graph = StateGraph(SCHEMA)
    graph.add_node("loop", lambda s: {"count": 1})
    graph.set_entry_point("loop")
    graph.add_conditional_edges("loop", lambda s: "again" if s["count"] < 5 else "stop",
                                {"again": "loop", "stop": END})
    compiled = graph.compile()
    assert compiled.invoke({}, {"recursion_limit": 5})["count"] == 5
    with pytest.raises(RecursionError, match="Recursion limit of 4"):
        compiled.invoke({}, {"recursion_limit": 4})
    with pytest.raises(TypeError, match="recursion_limit must be an int"):
        compiled.invoke({}, {"recursion_limit": "50"})


def test_input_must_be_a_dict_of_declared_keys():
    compiled = chain(lambda s: {})
    with pytest.raises(TypeError, match="input of a run must be a dict"):
        compiled.invoke([("text", "a")])
    with pytest.raises(ValueError, match="'other', which is not a key"):
        compiled.invoke({"other": 1})


@pytest.mark.parametrize("fn,state,want", [
    ("sql_execution_condition", {"execution_success": True}, "pandas_generation"),
    ("sql_execution_condition", {"execution_success": False, "sql_execution_result": ["[(1,)]"]},
     "sql_execution_error"),
    ("pandas_execution_condition", {"python_execution_success": False}, "pandas_execution_error"),
    ("pandas_code_condition", {"use_pandas_ai_flag": True}, "use_pandas"),
    ("sql_syntax_condition", {"is_valid_syntax": False}, "sql_syntax_error"),
    ("sql_error_handler_condition",
     {"iteration_count": 5, "max_iterations": 5, "rewrite_count": 1}, "terminal_failure_response"),
    ("handle_sql_error", {"iteration_count": 5, "max_iterations": 5, "rewrite_count": 0},
     {"rewrite_count": 1, "sql_execution_result": ["SQL generation failed after max iterations"],
      "sql_failed": True}),
    ("handle_sql_error", {"iteration_count": 6, "max_iterations": 5, "rewrite_count": 0},
     {"sql_execution_result": ["SQL generation failed after max iterations"], "iteration_count": 0,
      "sql_failed": True}),
    ("handle_pandas_error", {"iteration_count_pandas": 3, "max_iterations_pandas": 3},
     {"python_executed_output": "Python generation failed after max iterations",
      "iteration_count_pandas": 0}),
])
def test_routing_functions_on_plain_dicts(fn, state, want):
    assert getattr(flow_nodes, fn)(state, extra="ignored") == want


def test_routing_functions_name_missing_keys_and_reject_bad_types():
    with pytest.raises(KeyError, match="is_valid_syntax"):
        flow_nodes.sql_syntax_condition({"execution_success": True})
    with pytest.raises(TypeError, match="iteration_count must be an integer"):
        flow_nodes.handle_sql_error({"iteration_count": "1", "max_iterations": 5, "rewrite_count": 0})
    with pytest.raises(TypeError, match="takes the state as a dict"):
        flow_nodes.initialisation(["user_question"])


def test_initialisation_completes_and_returns_the_callers_dict():
    inputs = {"user_question": "q", "max_iterations": 9}
    assert flow_nodes.initialisation(inputs) is inputs
    assert inputs == {"user_question": "q", "max_iterations": 5, "iteration_count": 0,
                      "rewrite_count": 0, "rewritten_question": "", "generated_sql_query": [],
                      "execution_error": [], "sql_execution_result": [],
                      "pandas_generation_prompt_type": "generation", "max_iterations_pandas": 3,
                      "sql_failed": False}


def test_print_ascii_goes_to_the_hosts_stdout(capsys):
    chain(lambda s: {}, lambda s: {}).get_graph().print_ascii()
    out = capsys.readouterr().out
    assert "| s0 |" in out and "+--> s1" in out and "| __end__ |" in out


class Renderer(http.server.BaseHTTPRequestHandler):
    body = b""
    paths = []

    def do_GET(self):
        Renderer.paths.append(self.path)
        self.send_response(200)
        self.send_header("Content-Length", str(len(Renderer.body)))
        self.end_headers()
        self.wfile.write(Renderer.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def renderer(monkeypatch):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Renderer)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("ORVANE_MERMAID_RENDER_URL", f"http://127.0.0.1:{server.server_port}/")
    Renderer.paths = []
    yield Renderer
    server.shutdown()
    server.server_close()


def test_mermaid_png_comes_from_the_configured_renderer(renderer):
    drawable = chain(lambda s: {}).get_graph()
    renderer.body = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
    assert drawable.draw_mermaid_png("API") == renderer.body
    assert renderer.paths[0].startswith("/img/") and "type=png" in renderer.paths[0]
    renderer.body = b"<html>not an image</html>"
    with pytest.raises(ValueError, match="did not return a PNG"):
        drawable.draw_mermaid_png()
    with pytest.raises(ValueError, match="'API' only"):
        drawable.draw_mermaid_png("pyppeteer")
    assert "s0(s0)" in drawable.draw_mermaid()


def test_a_forged_core_capsule_is_refused_not_cast():
    # A capsule of the right kind name that this package did not make (here
    # from ctypes, over bytes that are not a core object) must not be taken
    # for a core step: the object then runs as the plain callable it is.
    import subprocess
    import sys

    script = """
import ctypes
from orvaneai.query_flow.query_flow import END, StateGraph

new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
junk = ctypes.create_string_buffer(b"\\x41" * 256)

class Forged:
    def __orvane_core__(self, kind):
        return new_capsule(ctypes.addressof(junk), b"step", None) if kind == "step" else None
    def __call__(self, state):
        return {"text": "ran in Python"}

graph = StateGraph({"text": "replace"})
graph.add_node("s", Forged())
graph.set_entry_point("s")
graph.add_edge("s", END)
print(graph.compile().invoke({})["text"])
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "ran in Python\n"), run.stderr
