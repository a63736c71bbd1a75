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
those pages, and moves its densely used memory into huge pages so that each
fork copies few page-table entries. It keeps two children forked ahead,
waiting for their jobs. A child is never reaped before the core has sent the
next request: until then its process-group id cannot be reused, so the core
may kill that group at any moment without hitting a stranger.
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
    # machine: (audit arch, socket, io_uring_setup, x32 bit, clone, unshare, setns, clone3)
    "x86_64": (0xC000003E, 41, 425, 0x40000000, 56, 272, 308, 435),
    "aarch64": (0xC00000B7, 198, 425, None, 220, 97, 268, 435),
}
_EACCES, _EPERM, _ENOSYS = 13, 1, 38
# CLONE_NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID, NEWNET
_NAMESPACE_FLAGS = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 | 0x40000000


class _SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte),
                ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_SockFilter))]


def _seccomp_program():
    """BPF program refusing every socket() (internet, netlink, packet and
    Unix sockets alike: the code needs none, and a Unix socket would reach
    the host's local servers), io_uring (which could open sockets behind
    the filter's back), new namespaces (unshare, setns, clone with a
    namespace flag), and clone3, whose flags live in memory a filter
    cannot read: it answers ENOSYS, so the C library falls back to clone."""
    arch = _ARCH.get(platform.machine())
    if arch is None:
        return None
    audit_arch, nr_socket, nr_io_uring, x32, nr_clone, nr_unshare, nr_setns, nr_clone3 = arch
    ld_abs, jeq, jge, jset, ret = 0x20, 0x15, 0x35, 0x45, 0x06
    allow = 0x7FFF0000
    # (code, true target label or None, false target label or None, k)
    prog = [
        (ld_abs, None, None, 4),                 # seccomp_data.arch
        (jeq, "nr", "eacces", audit_arch),
        ("nr",),
        (ld_abs, None, None, 0),                 # seccomp_data.nr
    ]
    if x32 is not None:
        prog.append((jge, "eacces", None, x32))
    prog += [
        (jeq, "eacces", None, nr_io_uring),
        (jeq, "eacces", None, nr_socket),
        (jeq, "eperm", None, nr_unshare),
        (jeq, "eperm", None, nr_setns),
        (jeq, "enosys", None, nr_clone3),
        (jeq, None, "allow", nr_clone),
        (ld_abs, None, None, 16),                # args[0], low half: the clone flags
        (jset, "eperm", "allow", _NAMESPACE_FLAGS),
        ("allow",), (ret, None, None, allow),
        ("eacces",), (ret, None, None, 0x00050000 | _EACCES),
        ("eperm",), (ret, None, None, 0x00050000 | _EPERM),
        ("enosys",), (ret, None, None, 0x00050000 | _ENOSYS),
    ]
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


# --- confinement of one run as a whole ---------------------------------------

_CLONE_NEWNS = 0x00020000
_MS_RDONLY, _MS_BIND, _MS_REMOUNT, _MS_REC, _MS_PRIVATE = 1, 4096, 32, 16384, 1 << 18
_NOBODY = 65534
_CAP_FOWNER, _CAP_SETGID, _CAP_SETUID, _CAP_SYS_ADMIN = 3, 6, 7, 21

_LIBC.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
_LIBC.unshare.argtypes = [ctypes.c_int]
_LIBC.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]

# Filled by main() from the core's set-up record (the script's third argument):
#   read_only_root  the wrapper mounted the host's file system read-only
#   cgroups         {"pids": dir, "memory": dir}: cgroup (v1) trees the
#                   worker may create run groups in
_SETUP = {}
_GUARDS = {}


def _effective_caps():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def _probe_guards():
    """What this worker can give each run, and the guards it cannot."""
    caps = _effective_caps()
    has = lambda cap: bool(caps & (1 << cap))
    guards = {}
    # As root the run drops to nobody; as any other user it already runs
    # as that unprivileged user (mapped to root only inside the wrapper's
    # user namespace, where root owns nothing of the host's).
    root_is_host_root = _uid_map_is_identity()
    # Found once here, not in every child: the library paths and the folders
    # above them stay as they are while the worker lives.
    guards["closed_library_paths"] = _closed_library_paths()
    guards["own_mounts"] = bool(_SETUP.get("read_only_root")) and has(_CAP_SYS_ADMIN)
    guards["drop_user"] = (os.geteuid() == 0 and root_is_host_root and has(_CAP_SETUID)
                           and has(_CAP_SETGID)
                           # Without its own mount view the run can open
                           # only what nobody may read: the interpreter too.
                           and (guards["own_mounts"] or not guards["closed_library_paths"]))
    groups = {}
    for controller, mount in (_SETUP.get("cgroups") or {}).items():
        base = os.path.join(mount, "orvane-analysis")
        try:
            os.makedirs(base, exist_ok=True)
        except OSError:
            continue
        if os.access(base, os.W_OK):
            groups[controller] = base
            _remove_stale_groups(base)
    guards["cgroups"] = groups if {"pids", "memory"} <= set(groups) else {}
    missing = []
    if os.geteuid() == 0 and root_is_host_root and not guards["drop_user"]:
        missing.append("unprivileged user (the code runs as root, without capabilities: "
                       "files root owns stay readable)")
    if not _SETUP.get("read_only_root"):
        missing.append("private read-only view of the host's files (.env and service files "
                       "readable, host /run and /tmp visible)")
    elif not guards["own_mounts"]:
        missing.append("writable save folder in the read-only view")
    if not guards["cgroups"]:
        missing.append("per-run cgroup (process count per user, memory per process only)")
    if _SECCOMP is None:
        missing.append("seccomp filter (sockets and new namespaces allowed)")
    if _LANDLOCK_ABI <= 0:
        missing.append("Landlock (writes not narrowed to the save and temporary folders)")
    guards["missing"] = missing
    return guards


def _library_paths():
    paths = {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix}
    paths.update(p for p in sys.path if p and os.path.isdir(p))
    return sorted(os.path.realpath(p) for p in paths)


def _searchable_by_nobody(st):
    return st.st_uid == _NOBODY or bool(st.st_mode & 0o001)


def _closed_library_paths():
    """The library paths the run's user could not reach, each with the first
    folder on its way that shuts it out."""
    closed = []
    for path in _library_paths():
        walked = "/"
        for part in path.strip("/").split("/"):
            if not part:
                continue
            walked = os.path.join(walked, part)
            try:
                if not _searchable_by_nobody(os.stat(walked)):
                    closed.append((path, walked))
                    break
            except OSError:
                break
    return closed


def _open_library_paths():
    """In the run's mount view: each folder that shuts the run's user out of
    the interpreter's libraries (root's home, for one) is covered by an
    empty tmpfs holding only those libraries, bound read-only. The rest of
    such a folder stays out of sight."""
    closed = _GUARDS["closed_library_paths"]
    if not closed:
        return
    # A blocker above the worker's own folder (a TMPDIR inside /tmp, seen
    # through the wrapper's folders) would hide it, and with it the run's
    # temporary folder and the windows on the host's trees: it is bound back
    # on top like the libraries.
    home = _SETUP.get("home") or ""
    if home:
        closed = closed + [(home, blocker) for _, blocker in closed
                           if home.startswith(blocker.rstrip("/") + "/")][:1]
    fds = [(path, os.open(path, os.O_PATH | os.O_CLOEXEC)) for path, _ in closed]
    covered = set()
    for _, blocker in closed:
        if blocker not in covered and not any(blocker.startswith(c + "/") for c in covered):
            _LIBC.mount(b"tmpfs", os.fsencode(blocker), b"tmpfs", 2 | 4, b"mode=0755,size=1m")
            covered.add(blocker)
    for path, fd in fds:
        if path == home:
            os.makedirs(path, exist_ok=True)
            # Writable, as the wrapper bound it.
            _LIBC.mount(os.fsencode("/proc/self/fd/{}".format(fd)), os.fsencode(path), None,
                        _MS_BIND | _MS_REC, None)
            os.close(fd)
            continue
        os.makedirs(path, exist_ok=True)
        dst = os.fsencode(path)
        if _LIBC.mount(os.fsencode("/proc/self/fd/{}".format(fd)), dst, None,
                       _MS_BIND | _MS_REC, None) == 0:
            _LIBC.mount(None, dst, None, _MS_REMOUNT | _MS_BIND | _MS_RDONLY, None)
        os.close(fd)


def _remove_stale_groups(base):
    """Removes run groups a killed worker left behind: empty ones only (a
    group with processes cannot be removed), and only old ones, so a group
    another worker is just setting up stays."""
    import time
    try:
        names = [n for n in os.listdir(base) if n.startswith("run-")]
    except OSError:
        return
    for name in names:
        path = os.path.join(base, name)
        try:
            if time.time() - os.stat(path).st_mtime > 60:
                os.rmdir(path)
        except OSError:
            pass


def _uid_map_is_identity():
    """True when uid 0 here is the host's root (no user namespace between)."""
    try:
        with open("/proc/self/uid_map") as f:
            first = f.readline().split()
        return len(first) == 3 and first[0] == "0" and first[1] == "0"
    except OSError:
        return True


def _read_small(path):
    # A control file's whole content, without the buffered text layer.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        chunks = []
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


def _write(path, text):
    # Straight to the descriptor: these are small control files, written in
    # every child, where the buffered text layer costs more than the write.
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


# Process ids repeat across workers (each may have its own pid namespace).
_TOKEN = os.urandom(6).hex()


# Each worker has a run group per controller for each child it keeps
# forked ahead, and one more, and uses them in turn: the children waiting
# for their runs sit in their own, the current run holds another, and a
# group is emptied (every member killed) as soon as its run ends. Reusing
# them keeps group creation and removal off every run's path.


def _cgroup_dirs(slot):
    name = "run-{}-{}".format(_TOKEN, slot)
    return {c: os.path.join(base, name) for c, base in _GUARDS["cgroups"].items()}


def _join_cgroups(slot):
    """Puts this process (the run's first) in the run's pids and memory
    groups; whatever it starts stays in them: an unprivileged process
    cannot leave."""
    for path in _cgroup_dirs(slot).values():
        for attempt in (0, 1):
            try:
                _write(os.path.join(path, "cgroup.procs"), str(os.getpid()))
                break
            except FileNotFoundError:
                # Not made yet, or removed as stale by a worker starting
                # just now: make it (again).
                if attempt:
                    raise
                os.makedirs(path, exist_ok=True)


def _set_cgroup_limits(job, slot):
    dirs = _cgroup_dirs(slot)
    if not dirs:
        return
    processes = int(job.get("process_limit", 0))
    _write(os.path.join(dirs["pids"], "pids.max"), str(processes) if processes > 0 else "max")
    memory = int(job["memory_bytes"])
    if memory > 0:
        _write(os.path.join(dirs["memory"], "memory.limit_in_bytes"), str(memory))
        try:
            _write(os.path.join(dirs["memory"], "memory.memsw.limit_in_bytes"), str(memory))
        except OSError:
            pass


def _kill_cgroup_members(slot, pid):
    """Kills every process left in the run's groups but the child itself,
    until none is left (the process limit bounds how many can appear)."""
    for path in _cgroup_dirs(slot).values():
        procs = os.path.join(path, "cgroup.procs")
        for _ in range(1000):
            try:
                members = [int(x) for x in _read_small(procs).split()]
            except (OSError, ValueError):
                break
            members = [m for m in members if m != pid]
            if not members:
                break
            for member in members:
                try:
                    os.kill(member, signal.SIGKILL)
                except OSError:
                    pass


def _remove_cgroups(slot):
    import time
    _kill_cgroup_members(slot, 0)
    for path in _cgroup_dirs(slot).values():
        for _ in range(200):
            try:
                os.rmdir(path)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.001)


# Private trees of the wrapper's view, and where the worker sees the host's.
_PRIVATE_TREES = (("/tmp", "host-tmp"), ("/var/tmp", "host-var-tmp"))


def _host_source(path):
    """Where the host's path is found in this view: itself, or beneath the
    worker's window on the host's /tmp and /var/tmp."""
    home = _SETUP.get("home") or ""
    for tree, window in _PRIVATE_TREES:
        if (path == tree or path.startswith(tree + "/")) and not \
                (home and (path == home or path.startswith(home + "/"))):
            return os.path.join(home, window) + path[len(tree):], True
    return path, False


def _mount_run_view(cwd, save_paths, grant):
    """In this run's own mount namespace: the working directory (read-only)
    and the save folders (writable) at their host paths, then the windows on
    the host's private trees are unmounted. grant(path, writable) runs on
    each while it is still writable here. Returns the save folders the code
    can write."""
    done = []
    home = _SETUP.get("home") or ""
    # A folder bound from the host at or above the worker's own (the host's
    # /tmp as the working directory) would cover it, and with it the windows
    # below and the run's temporary folder: the worker's is put back on top.
    home_fd = os.open(home, os.O_PATH | os.O_CLOEXEC) if home else -1
    wanted = [(cwd, False)] + [(p, True) for p in save_paths]
    for path, writable in sorted(wanted, key=lambda w: len(w[0])):
        if not path:
            continue
        source, moved = _host_source(path)
        if not os.path.isdir(source):
            continue
        if moved:
            try:
                os.makedirs(path, exist_ok=True)
                # The folders on the way live in the private tmpfs (made
                # here or by the wrapper): let the run's user pass them.
                step = path
                while os.path.dirname(step) not in ("/", "/tmp", "/var", "/var/tmp"):
                    step = os.path.dirname(step)
                    try:
                        os.chmod(step, 0o755)
                    except OSError:
                        pass  # a folder bound from the host (the working directory)
            except OSError:
                continue
        src, dst = os.fsencode(source), os.fsencode(path)
        if _LIBC.mount(src, dst, None, _MS_BIND | _MS_REC, None) != 0:
            continue
        if _LIBC.mount(None, dst, None, _MS_REMOUNT | _MS_BIND, None) != 0:
            continue
        grant(path, writable)
        if not writable:
            _LIBC.mount(None, dst, None, _MS_REMOUNT | _MS_BIND | _MS_RDONLY, None)
        else:
            done.append(path)
        if home_fd >= 0 and (home + "/").startswith(path.rstrip("/") + "/"):
            _LIBC.mount(os.fsencode("/proc/self/fd/{}".format(home_fd)), os.fsencode(home), None,
                        _MS_BIND | _MS_REC, None)
    if home_fd >= 0:
        os.close(home_fd)
    _hide_settings_files(cwd)
    for _, window in _PRIVATE_TREES:
        _LIBC.umount2(os.fsencode(os.path.join(home, window)), 2)  # MNT_DETACH
    return done


def _hide_settings_files(cwd):
    """Covers a .env file or .services folder in the run's working directory
    and every folder above it (where the settings loader looks), as the
    wrapper does for the host's own directory: this run's may differ."""
    empty = os.fsencode(os.path.join(_SETUP.get("home") or "", "empty"))
    folder = os.path.abspath(cwd or "/")
    while True:
        env = os.path.join(folder, ".env")
        if os.path.isfile(env):
            _LIBC.mount(empty, os.fsencode(env), None, _MS_BIND, None)
        services = os.path.join(folder, ".services")
        if os.path.isdir(services):
            _LIBC.mount(b"tmpfs", os.fsencode(services), b"tmpfs", 2 | 4, b"mode=0755,size=16k")
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent


_ACL_USER_OBJ, _ACL_USER, _ACL_GROUP_OBJ, _ACL_GROUP, _ACL_MASK, _ACL_OTHER = 1, 2, 4, 8, 0x10, 0x20
_ACL_UNDEFINED = 0xFFFFFFFF


def _grant_nobody(path, perm=7, default=True):
    """Adds an entry for the run's user (perm: rwx bits) to the folder's
    access ACL, and to its default ACL when asked, so the code can use the
    folder without it changing owner or mode for anyone else."""
    if _access_as_nobody(path, perm):
        return
    mode = os.stat(path).st_mode
    names = ("system.posix_acl_access", "system.posix_acl_default") if default else \
        ("system.posix_acl_access",)
    for name in names:
        try:
            raw = os.getxattr(path, name)
            entries = [struct.unpack_from("<HHI", raw, 4 + 8 * i) for i in range((len(raw) - 4) // 8)]
        except OSError:
            entries = []
        if not entries:
            entries = [(_ACL_USER_OBJ, (mode >> 6) & 7, _ACL_UNDEFINED),
                       (_ACL_GROUP_OBJ, (mode >> 3) & 7, _ACL_UNDEFINED),
                       (_ACL_OTHER, mode & 7, _ACL_UNDEFINED)]
        entries = [e for e in entries if not (e[0] == _ACL_USER and e[2] == _NOBODY)]
        entries = [e for e in entries if e[0] != _ACL_MASK]
        entries.append((_ACL_USER, perm, _NOBODY))
        entries.append((_ACL_MASK, 7, _ACL_UNDEFINED))
        entries.sort(key=lambda e: (e[0], e[2]))
        data = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)
        os.setxattr(path, name, data)


def _access_as_nobody(path, perm):
    st = os.stat(path)
    if st.st_uid == _NOBODY:
        return True
    return st.st_mode & perm == perm


def _drop_capabilities():
    """Clears every capability: a run that keeps uid 0 (inside a user
    namespace, or where nobody could not reach the interpreter) must not
    keep root's powers as well."""
    header = struct.pack("<Ii", 0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this thread
    data = bytes(24)  # two sets of effective, permitted, inheritable, all empty
    _LIBC.capset(ctypes.c_char_p(header), ctypes.c_char_p(data))


def _drop_user():
    os.setgroups([])
    os.setresgid(_NOBODY, _NOBODY, _NOBODY)
    os.setresuid(_NOBODY, _NOBODY, _NOBODY)


class _Spare:
    """A child forked ahead of its run, waiting for the job on a pipe, so
    the fork (and the previous child's exit) stay off the run's path."""

    def __init__(self, pid, job_fd, result_fd, slot):
        self.pid, self.job_fd, self.result_fd, self.slot = pid, job_fd, result_fd, slot


def _fork_spare(request_fd, reply_fd, slot, worker_only=()):
    """Forks the child that will take the next run (in group slot `slot`).
    worker_only: further descriptors of the worker's that the child closes."""
    worker_pid = os.getpid()
    job_r, job_w = os.pipe()
    result_r, result_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            for fd in (job_w, result_r, request_fd, reply_fd) + tuple(worker_only):
                os.close(fd)
            _child(job_r, result_w, worker_pid, slot)
        finally:
            _exit(71)
    os.close(job_r)
    os.close(result_w)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    return _Spare(pid, job_w, result_r, slot)


def _run_tmp(pid):
    """The run's temporary folder. In a mount view of its own, each run
    mounts a file system of its own on the same folder, made once by the
    worker (no folder to make and remove per run); otherwise it is a folder
    of the child's own, removed after the run."""
    home = _SETUP.get("home") or "/tmp"
    if _GUARDS.get("own_mounts"):
        return os.path.join(home, "run-tmp")
    return os.path.join(home, "run-{}".format(pid))


def _child(job_fd, result_fd, worker_pid, slot):
    """Runs in the forked child: wait for the job, confine, run, write the
    result, exit. It has never run user code before its own job, and the
    worker it was forked from never does."""
    import resource
    os.setpgid(0, 0)
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != worker_pid:
        _exit(70)
    # Off the run's path, while waiting: the run's groups and mount namespace.
    if _GUARDS["cgroups"]:
        _join_cgroups(slot)
    if _GUARDS["own_mounts"]:
        if _LIBC.unshare(_CLONE_NEWNS) != 0 or \
                _LIBC.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
            _exit(72)
        if _GUARDS["drop_user"]:
            _open_library_paths()
    try:
        _, job = _receive(job_fd)
    except EOFError:
        _exit(0)
    _set_cgroup_limits(job, slot)

    def grant(path, writable):
        # The working directory: read and search (it may be a private folder
        # of root's); the save folders: write too.
        if _GUARDS["drop_user"]:
            try:
                _grant_nobody(path, 7 if writable else 5, writable)
            except OSError:
                pass

    if _GUARDS["own_mounts"]:
        save_paths = _mount_run_view(job["cwd"], [p for p in job["rw_paths"] if p], grant)
    else:
        save_paths = [p for p in job["rw_paths"] if p and os.path.isdir(p)]
        for path in [job["cwd"]] + save_paths:
            grant(path, path != job["cwd"])
    tmp = _run_tmp(os.getpid())
    if not _GUARDS["own_mounts"]:
        os.mkdir(tmp, 0o700)
    else:
        # The run's temporary folder is a file system of its own, seen by
        # this run's mount view alone: nothing a run leaves there can reach
        # a later one, and it is gone with the run. Its pages count in the
        # run's memory group.
        options = "mode=0700,uid={0},gid={0}".format(_NOBODY if _GUARDS["drop_user"] else os.geteuid())
        if int(job.get("memory_bytes", 0)) > 0:
            options += ",size={}".format(int(job["memory_bytes"]))
        if _LIBC.mount(b"tmpfs", os.fsencode(tmp), b"tmpfs", 2 | 4, options.encode()) != 0:
            _exit(72)
    if _GUARDS["drop_user"]:
        os.chown(tmp, _NOBODY, _NOBODY)
        _drop_user()
    elif os.geteuid() == 0:
        _drop_capabilities()
    os.environ["TMPDIR"] = os.environ["HOME"] = tmp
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
        # The limit counts the process's whole life: add what it used while
        # it waited, so the code gets its full allowance.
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
    processes = int(job.get("process_limit", 0))
    if not _GUARDS["cgroups"] and processes > 0 and os.geteuid() != 0:
        # Without a run group: at least a bound per user.
        resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
    _apply_seccomp()
    _apply_landlock(save_paths + [tmp])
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


def _end_run(pid, slot):
    """Ends everything the run started, at once: its group, and every
    process in its cgroups (detached ones too). The child itself stays
    unreaped (see _end_group)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass
    if _GUARDS["cgroups"]:
        _kill_cgroup_members(slot, pid)


# Finished children still tearing their memory down: reaped when they are
# done, never waited for on a run's path.
_EXITING = []


def _end_group(pid, wait=False):
    """Ends whatever a finished run left in its group (the child too, should
    it still linger), then reaps the child, or leaves it to a later call when
    it is still exiting. Until the reap the group id is the child's, so the
    signal cannot reach anyone else."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass
    _EXITING.append(pid)
    for child in list(_EXITING):
        try:
            done, _ = os.waitpid(child, 0 if wait else os.WNOHANG)
        except ChildProcessError:
            done = child
        if done == child:
            _EXITING.remove(child)
    if _GUARDS["own_mounts"]:
        return  # the run's file system went with its mount view
    tmp = _run_tmp(pid)
    try:
        os.rmdir(tmp)
    except FileNotFoundError:
        pass
    except OSError:
        import shutil
        shutil.rmtree(tmp, ignore_errors=True)


def _run(spare, job, request_fd, reply_fd, finished, fork_beside=None):
    """Hands the job to the spare child and relays how it ended. finished:
    the previous run's child, still unreaped (or None). fork_beside(fd):
    when given, forks a child ahead once this run is under way (fd: this
    run's report pipe, which that child must close)."""
    pid, read_fd = spare.pid, spare.result_fd
    try:
        body = b"R" + json.dumps(job).encode("utf-8")
        _write_all(spare.job_fd, struct.pack(">I", len(body)) + body)
    except OSError:
        pass
    os.close(spare.job_fd)
    _send(reply_fd, b"S", {"pid": pid})
    # Both writes woke their reader on this CPU, as if this process were
    # about to sleep: let the child (and the host) run first.
    os.sched_yield()
    # The previous child is reaped now, off the path of the run: the core
    # sent this request, so it no longer signals that group.
    if finished is not None:
        _end_group(finished)
    if fork_beside is not None:
        fork_beside(read_fd)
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
    _end_run(pid, spare.slot)
    _send(reply_fd, b"E", status)


# A job shaped like typical analysis code: it runs once in the worker before
# the heap is frozen, so its pages and the libraries' caches are shared.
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
    if len(loaded) == 3:
        _execute(_WARM_JOB)
        # The plotting library empties its font cache in every forked child
        # (the fonts' open files are not fork-safe): freeing the warm job's
        # fonts there touched a few hundred shared pages per child. Emptied
        # once here, each child finds nothing to free and loads the fonts it
        # uses, as it did before.
        try:
            from matplotlib import font_manager
            font_manager._get_font.cache_clear()
        except Exception:
            pass
    return loaded


def _release_free_heap():
    """Hands the C heap's free pages back to the kernel before the first
    fork. A child that reuses such a page then gets a fresh zeroed page on
    its first write rather than a copy of the worker's stale one, which
    costs more (and the worker keeps less memory)."""
    try:
        _LIBC.malloc_trim(ctypes.c_size_t(0))
    except AttributeError:  # not the GNU C library
        pass


_MADV_COLLAPSE = 25
# A window of the worker's memory is put in one huge page only when at least
# this share of its small pages is in use: a sparse one would grow the
# worker by the pages it never touched.
_COLLAPSE_MIN_USED = 0.5


def _huge_page_size():
    """The size of a transparent huge page, or 0 where there are none (or
    the machine's owner turned them off)."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            if "[never]" in f.read():
                return 0
        with open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


def _collapse_private_memory():
    """Moves the worker's densely used private memory (its C heap and the
    interpreter's and libraries' anonymous mappings) into huge pages, before
    the first fork. A fork copies one page-table entry per mapped small page
    (about 18,000 here, most of a fork's CPU) but one per huge page, and a
    child still copies only the small pages it writes to. Returns how many
    huge pages were made; 0 where the kernel offers none."""
    huge, page = _huge_page_size(), os.sysconf("SC_PAGE_SIZE")
    if huge <= page or huge % page:
        return 0
    madvise, mincore = _LIBC.madvise, _LIBC.mincore
    madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    pages = huge // page
    used = ctypes.create_string_buffer(pages)
    try:
        with open("/proc/self/maps") as f:
            maps = f.read().splitlines()
    except OSError:
        return 0
    made = 0
    for line in maps:
        fields = line.split()
        if not fields[1].startswith("rw") or fields[1][3] != "p" or \
                (len(fields) > 5 and fields[5] != "[heap]"):
            continue
        start, end = (int(x, 16) for x in fields[0].split("-"))
        window = (start + huge - 1) // huge * huge
        while window + huge <= end:
            if mincore(window, huge, used) == 0 and \
                    sum(b & 1 for b in used.raw) >= pages * _COLLAPSE_MIN_USED:
                if madvise(window, huge, _MADV_COLLAPSE) == 0:
                    made += 1
                elif ctypes.get_errno() == 22 and not made:  # EINVAL: not offered here
                    return 0
            window += huge
    return made


# Children kept forked ahead. Joining a run's cgroups waits for the kernel
# (an RCU grace period, about 20 ms, next to no CPU): with one child ahead, a
# request that came right after a run waited for the next child's join.
# With two, the child that takes a run was forked a whole run earlier.
_SPARES = 2
# A run group for each waiting child, one for the run under way (its child
# unreaped until the next request) and none more.
_SLOTS = _SPARES + 1
# A fork takes the worker a few milliseconds (copying its page tables) and
# slows a run it overlaps. After a run the worker waits this long for a
# request that follows at once (a host running analyses back to back sends
# the next within a millisecond or so) and serves it with a child already
# waiting; it forks when no request comes, or beside a run that takes the
# last waiting child.
_IDLE_BEFORE_FORK = 0.002


def _fork_ahead(spares, request_fd, reply_fd, taken, running_fd=None):
    """Forks one more child to wait for a run, in a group slot that is not
    in `taken`. It closes the pipes of the children already waiting and of
    the run under way (running_fd): no run may hold a descriptor of
    another."""
    slot = min(set(range(_SLOTS)) - set(taken) - {waiting.slot for waiting in spares})
    others = tuple(fd for waiting in spares for fd in (waiting.job_fd, waiting.result_fd))
    if running_fd is not None:
        others += (running_fd,)
    spares.append(_fork_spare(request_fd, reply_fd, slot, others))


def main():
    request_fd, reply_fd = int(sys.argv[1]), int(sys.argv[2])
    if len(sys.argv) > 3:
        _SETUP.update(json.loads(sys.argv[3]))
    # Nothing the host left open is any business of the code.
    keep = sorted({0, 1, 2, request_fd, reply_fd})
    for low, high in zip(keep, keep[1:] + [65536]):
        os.closerange(low + 1, high)
    # Started from a thread that lives as long as the host: end with it.
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    loaded = _warm_up()
    _GUARDS.update(_probe_guards())
    if _GUARDS["own_mounts"]:
        os.makedirs(_run_tmp(0), 0o700, exist_ok=True)
    if _GUARDS["drop_user"] and _SETUP.get("home"):
        # The run's user passes through the worker's folder (it lists and
        # reads nothing of it) to its own temporary folder inside.
        os.chmod(_SETUP["home"], 0o711)
    gc.collect()
    _release_free_heap()
    gc.freeze()
    _collapse_private_memory()
    _send(reply_fd, b"Y", {"seccomp": _SECCOMP is not None, "landlock": _LANDLOCK_ABI,
                           "modules": loaded, "python": platform.python_version(),
                           "missing": _GUARDS["missing"]})
    spares = []
    finished = None  # (pid, slot) of the last run's child, unreaped
    while True:
        while len(spares) < _SPARES:
            if spares and select.select([request_fd], [], [], _IDLE_BEFORE_FORK)[0]:
                break
            _fork_ahead(spares, request_fd, reply_fd, {finished[1]} if finished else ())
        try:
            tag, payload = _receive(request_fd)
        except EOFError:
            tag = b"Q"
        if tag == b"R":
            spare = spares.pop(0)
            fork_beside = None
            if not spares:
                # Not in the slot of the run under way, nor in that of the
                # previous run, whose child may still be exiting.
                taken = {spare.slot} | ({finished[1]} if finished else set())

                def fork_beside(fd, taken=taken):
                    _fork_ahead(spares, request_fd, reply_fd, taken, fd)
            _run(spare, payload, request_fd, reply_fd, finished and finished[0], fork_beside)
            finished = (spare.pid, spare.slot)
            # The report woke the host on this CPU, as if this process were
            # about to sleep: let it read the report before any fork.
            os.sched_yield()
        elif tag == b"Q":
            if finished is not None:
                _end_group(finished[0])
            # Leave nothing behind: the waiting children, the groups, the folder.
            for waiting in spares:
                os.close(waiting.job_fd)
                _end_group(waiting.pid, wait=True)
            if _GUARDS["cgroups"]:
                for slot in range(_SLOTS):
                    _remove_cgroups(slot)
            return

if __name__ == "__main__":
    main()
