"""The context store, loaded fresh in a child interpreter per case, because
the module reads "context.json" once, when it is imported."""

import json
import os
import subprocess
import sys
import textwrap

import pytest


def run_in(cwd, code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=os.environ,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result


def test_without_a_file_the_defaults_are_shared_and_the_first_set_creates_it(tmp_path):
    out = run_in(tmp_path, """
        import os
        from orvaneai.prompts import context as c
        assert c.check_instructions() == {"context_prompt": "", "custom_instructions": ""}
        assert c.values is c.default_values and c.read_values() is c.default_values
        c.set_context("sales data, fiscal year from April")
        assert c.check_instructions() == {"context_prompt": "sales data, fiscal year from April",
                                          "custom_instructions": ""}
        print(open("context.json").read())
        os.remove("context.json")
        assert c.read_values()["context_prompt"] == "sales data, fiscal year from April"
    """)
    assert out.stdout == ('{"context_prompt": "sales data, fiscal year from April", '
                          '"custom_instructions": ""}\n')


def test_a_file_keeps_its_other_members_in_pythons_json_form(tmp_path):
    stored = {"theme": "dark", "context_prompt": "caf\u00e9 \U0001F600", "custom_instructions": "old",
              "n": [1, 2.5, None, True]}
    (tmp_path / "context.json").write_text(json.dumps(stored))
    run_in(tmp_path, """
        from orvaneai.prompts import context as c
        assert c.values is not c.default_values
        assert c.context_prompt == "caf\\u00e9 \\U0001F600"
        c.instruct_agent("new context", "answer in \\"short\\" lines\\n")
        # A holder of the map read at load sees nothing of a later default change.
        assert c.default_values == {"context_prompt": "", "custom_instructions": ""}
    """)
    want = dict(stored, context_prompt="new context", custom_instructions='answer in "short" lines\n')
    assert (tmp_path / "context.json").read_text() == json.dumps(want)


def test_an_unusable_file_loads_as_the_defaults_with_one_warning(tmp_path):
    for content in ["{not json", '{"context_prompt": "only one member"}', "[1, 2]"]:
        (tmp_path / "context.json").write_text(content)
        out = run_in(tmp_path, """
            import logging
            logging.basicConfig(level=logging.WARNING)
            from orvaneai.prompts import context as c
            assert c.values is c.default_values
            assert c.check_instructions() == {"context_prompt": "", "custom_instructions": ""}
        """)
        assert out.stderr.count("WARNING:orvaneai.prompts.context:ignoring context.json") == 1, out.stderr


def test_failed_writes_leave_the_old_file_and_wrong_types_are_refused(tmp_path):
    (tmp_path / "context.json").write_text(json.dumps({"context_prompt": "a", "custom_instructions": "b"}))
    run_in(tmp_path, """
        from orvaneai.prompts import context as c
        for bad, error in [(b"bytes", TypeError), (3, TypeError)]:
            try:
                c.set_context(bad)
            except error:
                pass
            else:
                raise AssertionError(bad)
        try:
            c.write_values({"context_prompt": b"x"})
        except TypeError as e:
            assert "not JSON serializable" in str(e) or "bytes" in str(e), e
        else:
            raise AssertionError("bytes written")
        c.FILE_PATH = "missing-dir/context.json"
        try:
            c.set_instructions("x")
        except RuntimeError as e:
            assert "missing-dir" in str(e)
        else:
            raise AssertionError("write to a missing directory succeeded")
    """)
    assert json.loads((tmp_path / "context.json").read_text()) == {"context_prompt": "a",
                                                                   "custom_instructions": "b"}
    # No temporary is left; the writers' lock file stays beside the store.
    assert sorted(os.listdir(tmp_path)) == ["context.json", "context.json.lock"]


def test_a_hostile_file_loads_as_the_defaults_and_is_kept_aside_on_the_first_set(tmp_path):
    # 20,000 nested brackets used to crash the import; 80,000 members took
    # seconds. Neither may crash or stall, and the set that follows keeps
    # the unusable file aside instead of overwriting it.
    deep = '{"context_prompt": "", "custom_instructions": "", "x": ' + "[" * 20000 + "]" * 20000 + "}"
    (tmp_path / "context.json").write_text(deep)
    out = run_in(tmp_path, """
        from orvaneai.prompts import context as c
        assert c.values is c.default_values
        c.set_context("new")
    """)
    assert "nested deeper than" in out.stderr
    aside = [p for p in tmp_path.iterdir() if p.name.startswith("context.json.malformed-")]
    assert [p.read_text() for p in aside] == [deep]
    assert json.loads((tmp_path / "context.json").read_text())["context_prompt"] == "new"

    many = {"context_prompt": "c", "custom_instructions": "i", **{f"k{n}": n for n in range(80000)}}
    (tmp_path / "context.json").write_text(json.dumps(many))
    run_in(tmp_path, """
        from orvaneai.prompts import context as c
        assert len(c.values) == 80002 and c.values["k79999"] == 79999
    """)


def shared_store_env(kind, key):
    """The environment that points the store at a test service, or None
    when that service is not running."""
    if kind == "file":
        return dict(os.environ)
    if kind == "redis":
        url = os.environ.get("ORVANE_TEST_REDIS_URL")
    else:
        e = os.environ
        url = e.get("ORVANE_TEST_PG_PORT") and (
            f"postgresql://{e['ORVANE_TEST_PG_USER']}:{e['ORVANE_TEST_PG_PASSWORD']}@{e['ORVANE_TEST_PG_HOST']}:"
            f"{e['ORVANE_TEST_PG_PORT']}/{e['ORVANE_TEST_PG_DB']}")
    if not url:
        return None
    return {**os.environ, "ORVANE_CONTEXT_URL": url, "ORVANE_CONTEXT_KEY": key}


@pytest.mark.parametrize("kind", ["file", "redis", "postgres"])
def test_writer_threads_and_processes_lose_nothing_and_readers_never_see_a_torn_file(tmp_path, kind):
    env = shared_store_env(kind, f"orvane_test:pycontext:{os.getpid()}")
    if env is None:
        pytest.skip(f"no {kind} test service (scripts/services start)")
    code = """
        import sys, threading
        from orvaneai.prompts import context as c
        tag = sys.argv[1]
        errors = []
        def write(n):
            try:
                for k in range(10):
                    c.set_context(f"{tag}-{n}-{k}")
                    c.set_instructions(f"{tag}-{n}-{k}")
            except Exception as e:
                errors.append(repr(e))
        def read():
            for _ in range(200):
                v = c.read_values()
                if set(v) < {"context_prompt", "custom_instructions"}:
                    errors.append("torn read")
        threads = [threading.Thread(target=write, args=(n,)) for n in range(8)]
        threads += [threading.Thread(target=read) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert not errors, errors
    """
    setup = "from orvaneai.prompts import context as c\nc.write_values({'context_prompt': '', 'custom_instructions': '', 'kept': 1})\n"
    subprocess.run([sys.executable, "-c", setup], cwd=tmp_path, env=env, check=True, timeout=60)
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(p)], cwd=tmp_path, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for p in range(3)]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        assert "ignoring" not in err  # no reader ever found an unusable store
    done = subprocess.run([sys.executable, "-c", "import json\nfrom orvaneai.prompts import context as c\n"
                           "print(json.dumps(c.read_values()))"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=60, check=True)
    stored = json.loads(done.stdout)
    assert list(stored) == ["context_prompt", "custom_instructions", "kept"]  # the other member survives
    assert stored["context_prompt"].count("-") == 2
    expected_files = ["context.json", "context.json.lock"] if kind == "file" else []
    assert sorted(p.name for p in tmp_path.iterdir()) == expected_files
