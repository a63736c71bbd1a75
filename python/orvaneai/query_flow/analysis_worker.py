"""Warm worker that runs analysis code, one forked child per run.

Started by the core as a fresh interpreter (never a fork of the host) with a
minimal environment and two pipe descriptors given on the command line:
requests arrive on the first, replies leave on the second. Every frame is a
4-byte big-endian length, then one tag byte, then a UTF-8 JSON payload.

  worker -> core  b"Y" ready      {"seccomp": bool, "landlock": abi, ...}
  core -> worker  b"R" run        {"code", "cwd", "rw_paths", limits...}
  worker -> core  b"S" started    {"pid": child pid (also its group id)}
  core -> worker  b"K" kill       {} (only while a run is under way)
  worker -> core  b"E" ended      {"status", "code", "signal", "result"}

The worker imports the analysis libraries and runs one representative job
before it says ready, then freezes its heap so every forked child shares
those pages. It keeps one child forked ahead, waiting for its job. A child
is never reaped before the core has sent the next request: until then its
process-group id cannot be reused, so the core may kill that group at any
moment without hitting a stranger.
"""

import ctypes
import ctypes.util
import datetime
import gc
import io
import json
import os
import platform
import select
import signal
import struct
import sys

# The script's own folder holds the package's extension modules; analysis
# code has no business importing them.
_HERE = os.path.dirname(os.path.abspath(__file__))
if sys.path and os.path.abspath(sys.path[0] or ".") == _HERE:
    del sys.path[0]

_PR_SET_PDEATHSIG = 1
_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2

# Kept apart from the os module, which the code may change.
_exit = os._exit

_LIBC = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
_LIBC.syscall.restype = ctypes.c_long
_LIBC.prctl.restype = ctypes.c_int
_LIBC.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


# --- framing -----------------------------------------------------------------

def _read_exact(fd, n):
    chunks = []
    while n:
        chunk = os.read(fd, n)
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def _send(fd, tag, payload):
    body = tag + json.dumps(payload, ensure_ascii=False).encode("utf-8")
    _write_all(fd, struct.pack(">I", len(body)) + body)


def _receive(fd):
    (length,) = struct.unpack(">I", _read_exact(fd, 4))
    body = _read_exact(fd, length)
    return body[:1], json.loads(body[1:].decode("utf-8"))


def _clean(text):
    # Lone surrogates cannot travel as UTF-8; show them escaped instead.
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


# --- kernel restrictions for the child ---------------------------------------

_ARCH = {
    # machine: (audit arch, socket, io_uring_setup, x32 bit)
    "x86_64": (0xC000003E, 41, 425, 0x40000000),
    "aarch64": (0xC00000B7, 198, 425, None),
}
_REFUSED_FAMILIES = (2, 10, 16, 17)  # AF_INET, AF_INET6, AF_NETLINK, AF_PACKET
_EACCES = 13


class _SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte),
                ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_SockFilter))]


def _seccomp_program():
    """BPF program refusing internet, netlink and packet sockets (and
    io_uring, which could open sockets behind the filter's back)."""
    arch = _ARCH.get(platform.machine())
    if arch is None:
        return None
    audit_arch, nr_socket, nr_io_uring, x32 = arch
    ld_abs, jeq, jge, ret = 0x20, 0x15, 0x35, 0x06
    allow, deny = 0x7FFF0000, 0x00050000 | _EACCES
    # (code, true target label or None, false target label or None, k)
    prog = [
        (ld_abs, None, None, 4),                 # seccomp_data.arch
        (jeq, "nr", "deny", audit_arch),
        ("nr",),
        (ld_abs, None, None, 0),                 # seccomp_data.nr
    ]
    if x32 is not None:
        prog.append((jge, "deny", None, x32))
    prog += [
        (jeq, "deny", None, nr_io_uring),
        (jeq, None, "allow", nr_socket),
        (ld_abs, None, None, 16),                # args[0], low half: the family
    ]
    prog += [(jeq, "deny", None, family) for family in _REFUSED_FAMILIES]
    prog += [("allow",), (ret, None, None, allow), ("deny",), (ret, None, None, deny)]
    labels, code = {}, []
    for item in prog:
        if len(item) == 1:
            labels[item[0]] = len(code)
        else:
            code.append(item)
    out = []
    for i, (op, jt, jf, k) in enumerate(code):
        t = labels[jt] - i - 1 if jt else 0
        f = labels[jf] - i - 1 if jf else 0
        out.append(_SockFilter(op, t, f, k))
    return (_SockFilter * len(out))(*out)


_SECCOMP = _seccomp_program()


def _apply_seccomp():
    if _SECCOMP is None:
        return False
    prog = _SockFprog(len(_SECCOMP), ctypes.cast(_SECCOMP, ctypes.POINTER(_SockFilter)))
    return _LIBC.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) == 0


_NR_LANDLOCK_CREATE, _NR_LANDLOCK_ADD, _NR_LANDLOCK_RESTRICT = 444, 445, 446
_LL_READ = (1 << 0) | (1 << 2) | (1 << 3)  # execute, read file, read dir
_LL_FILE_ONLY = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 14) | (1 << 15)


def _landlock_abi():
    if platform.machine() not in _ARCH:
        return 0
    abi = _LIBC.syscall(_NR_LANDLOCK_CREATE, None, ctypes.c_size_t(0), ctypes.c_uint(1))
    return abi if abi > 0 else 0


_LANDLOCK_ABI = _landlock_abi()


def _landlock_fs_rights(abi):
    rights = (1 << 13) - 1
    if abi >= 2:
        rights |= 1 << 13  # refer
    if abi >= 3:
        rights |= 1 << 14  # truncate
    if abi >= 5:
        rights |= 1 << 15  # ioctl on devices
    return rights


class _PathBeneath(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


def _apply_landlock(rw_paths):
    """Read-only everywhere, read-write beneath rw_paths, no TCP, and (where
    the kernel scopes them) no signals or abstract sockets outside."""
    abi = _LANDLOCK_ABI
    if abi <= 0:
        return False
    fs = _landlock_fs_rights(abi)
    attr = struct.pack("<Q", fs)
    if abi >= 4:
        attr += struct.pack("<Q", 0b11)  # bind and connect TCP: handled, none allowed
    if abi >= 6:
        attr += struct.pack("<Q", 0b11)  # abstract unix sockets, signals
    buf = ctypes.create_string_buffer(attr, len(attr))
    ruleset = _LIBC.syscall(_NR_LANDLOCK_CREATE, buf, ctypes.c_size_t(len(attr)), ctypes.c_uint(0))
    if ruleset < 0:
        return False
    try:
        rules = [("/", _LL_READ & fs)]
        rules += [(p, fs) for p in rw_paths]
        for dev in ("/dev/null", "/dev/zero", "/dev/full"):
            rules.append((dev, fs & _LL_FILE_ONLY & ~(1 << 15)))
        for path, rights in rules:
            try:
                fd = os.open(path, os.O_PATH | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                if not os.path.isdir(path):
                    rights &= _LL_FILE_ONLY
                rule = _PathBeneath(rights, fd)
                _LIBC.syscall(_NR_LANDLOCK_ADD, ctypes.c_int(ruleset), ctypes.c_int(1),
                              ctypes.byref(rule), ctypes.c_uint(0))
            finally:
                os.close(fd)
        return _LIBC.syscall(_NR_LANDLOCK_RESTRICT, ctypes.c_int(ruleset), ctypes.c_uint(0)) == 0
    finally:
        os.close(ruleset)


# --- the run ------------------------------------------------------------------

def _execute(code):
    """What one run does: a fresh namespace holding only datetime, the code
    parsed as a module, compiled under the name "<ast>", standard output
    captured whole. Returns the result record."""
    import ast
    namespace = {"datetime": datetime}
    buffer = io.StringIO()
    try:
        tree = ast.parse(code)
        sys.stdout = buffer
        exec(compile(tree, "<ast>", "exec"), namespace, namespace)
    except BaseException as exc:  # SystemExit too: it fails the run, nothing more
        sys.stdout = sys.__stdout__
        message = str(exc)
        if isinstance(exc, MemoryError) and not message:
            message = "the code went over its memory limit"
        return {"ok": False, "error": _clean("{}: {}".format(type(exc).__name__, message))}
    sys.stdout = sys.__stdout__
    return {"ok": True, "output": _clean(buffer.getvalue())}


class _Spare:
    """A child forked ahead of its run, waiting for the job on a pipe, so
    the fork (and the previous child's exit) stay off the run's path."""

    def __init__(self, pid, job_fd, result_fd):
        self.pid, self.job_fd, self.result_fd = pid, job_fd, result_fd


def _fork_spare(request_fd, reply_fd):
    worker_pid = os.getpid()
    job_r, job_w = os.pipe()
    result_r, result_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(job_w)
            os.close(result_r)
            os.close(request_fd)
            os.close(reply_fd)
            _child(job_r, result_w, worker_pid)
        finally:
            _exit(71)
    os.close(job_r)
    os.close(result_w)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    return _Spare(pid, job_w, result_r)


def _child(job_fd, result_fd, worker_pid):
    """Runs in the forked child: wait for the job, confine, run, write the
    result, exit."""
    import resource
    os.setpgid(0, 0)
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != worker_pid:
        _exit(70)
    if _WARM:
        # While idle, make private the pages such a job writes and fill the
        # per-process caches, so the real job does not pay for that.
        _execute(_WARM_JOB)
    try:
        _, job = _receive(job_fd)
    except EOFError:
        _exit(0)
    _LIBC.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)
    # Python ignores SIGXFSZ so that an oversized write is an OSError.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGXCPU):
        signal.signal(sig, signal.SIG_DFL)
    os.close(job_fd)
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    # Every other descriptor left is one the worker opened for itself (font
    # files the plotting library keeps open, for one): the host's were closed
    # when the worker started, and the pipes to the core in _fork_spare.
    try:
        os.chdir(job["cwd"])
    except OSError:
        pass
    cpu = int(job["cpu_seconds"])
    if cpu > 0:
        # The limit counts the process's whole life: add what the idle
        # warm-up already used, so the code gets its full allowance.
        usage = resource.getrusage(resource.RUSAGE_SELF)
        cpu += int(usage.ru_utime + usage.ru_stime + 0.999)
        resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu + 1))
    memory = int(job["memory_bytes"])
    if memory > 0:
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    fsize = int(job["file_size_bytes"])
    if fsize > 0:
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    _apply_seccomp()
    _apply_landlock([p for p in job["rw_paths"] if p])
    result = _execute(job["code"])
    cap = int(job["output_cap"])
    if result["ok"] and cap > 0 and len(result["output"].encode("utf-8")) > cap:
        result = {"ok": False, "output_overflow": True}
    data = json.dumps(result, ensure_ascii=False).encode("utf-8")
    try:
        _write_all(result_fd, data)
        # Closing first lets the worker answer while this process is still
        # tearing its memory down.
        os.close(result_fd)
    except OSError:
        pass
    _exit(0)


def _end_group(pid):
    """Ends whatever a finished run left in its group (the child too, should
    it still linger), then reaps the child. Until the reap the group id is
    the child's, so the signal cannot reach anyone else."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def _run(spare, job, request_fd, reply_fd):
    pid, read_fd = spare.pid, spare.result_fd
    try:
        body = b"R" + json.dumps(job).encode("utf-8")
        _write_all(spare.job_fd, struct.pack(">I", len(body)) + body)
    except OSError:
        pass
    os.close(spare.job_fd)
    _send(reply_fd, b"S", {"pid": pid})
    # Read the child's result while it runs; stop (and end the child) once
    # it says more than the cap allows, so a flood cannot swell the worker.
    limit = int(job["output_cap"]) * 6 + 65536 if int(job["output_cap"]) > 0 else None
    chunks, size, flooded = [], 0, False
    # Watch the child itself too: a process the code started and detached
    # may hold the pipe open long after the child is gone.
    try:
        exited_fd = os.pidfd_open(pid)
    except (AttributeError, OSError):
        exited_fd = None
    watched = [read_fd, request_fd] + ([exited_fd] if exited_fd is not None else [])
    os.set_blocking(read_fd, False)
    while True:
        ready, _, _ = select.select(watched, [], [])
        if exited_fd in ready and read_fd not in ready:
            break
        if request_fd in ready:
            # During a run the core sends only "K" (end the run now); EOF
            # means the core itself is gone.
            try:
                tag, _ = _receive(request_fd)
            except EOFError:
                tag = None
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            if tag != b"K":
                os._exit(0)
            continue
        if read_fd not in ready:
            continue
        try:
            chunk = os.read(read_fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            break
        size += len(chunk)
        if limit is not None and size > limit:
            flooded = True
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            break
        chunks.append(chunk)
    os.close(read_fd)
    if exited_fd is not None:
        os.close(exited_fd)
    result = None
    if flooded:
        result = {"ok": False, "output_overflow": True}
    elif chunks:
        try:
            result = json.loads(b"".join(chunks).decode("utf-8"))
        except ValueError:
            result = None
    if isinstance(result, dict) and not flooded:
        # A whole report is written only just before a clean exit.
        status = {"status": "exited", "code": 0, "signal": 0, "result": result}
    else:
        # Learn how the child ended but leave it a zombie: its group id
        # stays taken until the next request (see the module's docstring).
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        exited = info.si_code == os.CLD_EXITED
        status = {"status": "exited" if exited else "signaled",
                  "code": info.si_status if exited else 0,
                  "signal": 0 if exited else info.si_status,
                  "result": result}
    _send(reply_fd, b"E", status)


# A job shaped like typical analysis code: it runs once in the worker before
# the heap is frozen, and again in each child while it waits for its job.
_WARM_JOB = (
    "import io\nimport numpy as np\nimport pandas as pd\nimport matplotlib.pyplot as plt\n"
    "df = pd.DataFrame({'day': np.arange(1000), 'region': np.arange(1000) % 5,\n"
    "                   'sales': np.random.default_rng(0).random(1000) * 100})\n"
    "totals = df.groupby('region')['sales'].agg(['sum', 'mean'])\n"
    "print(totals.round(2).to_string(), df.describe().to_string())\n"
    "fig, ax = plt.subplots()\ndf.plot(x='day', y='sales', ax=ax)\n"
    "ax.set_title('sales'); ax.set_xlabel('day'); ax.set_ylabel('sales')\n"
    "fig.savefig(io.BytesIO(), format='png')\nplt.close(fig)\n"
    "fig, ax = plt.subplots()\ntotals['sum'].plot(kind='bar', ax=ax)\n"
    "fig.tight_layout()\nfig.savefig(io.BytesIO(), format='png')\nplt.close('all')\n"
)
_WARM = False


def _warm_up():
    """Imports the analysis libraries and runs a representative job, so the
    pages they touch are loaded once and shared by every child."""
    loaded = []
    for name in ("numpy", "pandas", "matplotlib"):
        try:
            __import__(name)
            loaded.append(name)
        except Exception:
            pass
    if "matplotlib" in loaded:
        try:
            import matplotlib
            matplotlib.use("agg")
            import matplotlib.pyplot  # noqa: F401
        except Exception:
            loaded.remove("matplotlib")
    global _WARM
    _WARM = len(loaded) == 3
    if _WARM:
        _execute(_WARM_JOB)
    return loaded


def main():
    request_fd, reply_fd = int(sys.argv[1]), int(sys.argv[2])
    # Nothing the host left open is any business of the code.
    keep = sorted({0, 1, 2, request_fd, reply_fd})
    for low, high in zip(keep, keep[1:] + [65536]):
        os.closerange(low + 1, high)
    # Started from a thread that lives as long as the host: end with it.
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    loaded = _warm_up()
    gc.collect()
    gc.freeze()
    _send(reply_fd, b"Y", {"seccomp": _SECCOMP is not None, "landlock": _LANDLOCK_ABI,
                           "modules": loaded, "python": platform.python_version()})
    spare = _fork_spare(request_fd, reply_fd)
    finished = None
    while True:
        try:
            tag, payload = _receive(request_fd)
        except EOFError:
            return
        if finished is not None:
            _end_group(finished)
            finished = None
        if tag == b"R":
            if spare is None:
                spare = _fork_spare(request_fd, reply_fd)
            _run(spare, payload, request_fd, reply_fd)
            finished, spare = spare.pid, None
            spare = _fork_spare(request_fd, reply_fd)
        elif tag == b"Q":
            return


if __name__ == "__main__":
    main()
