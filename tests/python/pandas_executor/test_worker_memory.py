"""The analysis worker puts its densely used private memory in huge pages
before it forks (each fork then copies far fewer page-table entries), and
leaves sparse memory alone (a huge page there would grow the worker by all
the pages it never touched)."""

import ctypes
import importlib.util
import os

import pytest

import orvaneai.query_flow as query_flow

_PROT_NONE, _PROT_RW = 0, 1 | 2
_MAP_PRIVATE, _MAP_ANONYMOUS = 0x02, 0x20


def _load_worker():
    path = os.path.join(os.path.dirname(query_flow.__file__), "analysis_worker.py")
    spec = importlib.util.spec_from_file_location("analysis_worker_under_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _huge_kib(address):
    """AnonHugePages of the mapping holding address, in KiB."""
    inside = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if not fields[0].endswith(":"):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                inside = start <= address < end
            elif inside and fields[0] == "AnonHugePages:":
                return int(fields[1])
    raise AssertionError("no mapping holds {:#x}".format(address))


def test_dense_memory_moves_to_huge_pages_sparse_memory_stays():
    worker = _load_worker()
    huge = worker._huge_page_size()
    if not huge:
        pytest.skip("this kernel offers no transparent huge pages")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    size = 10 * huge
    base = libc.mmap(None, size, _PROT_RW, _MAP_PRIVATE | _MAP_ANONYMOUS, -1, 0)
    assert base not in (None, ctypes.c_void_p(-1).value)
    try:
        # Aligned: [guard][dense: 3 huge pages][guard][sparse: 3][guard].
        # The guards keep the two apart (and from any neighbour) as mappings
        # of their own.
        first = (base + huge - 1) // huge * huge
        dense, sparse = first + huge, first + 5 * huge
        for guard, length in ((base, dense - base), (dense + 3 * huge, huge),
                              (sparse + 3 * huge, base + size - sparse - 3 * huge)):
            assert libc.mprotect(guard, length, _PROT_NONE) == 0
        ctypes.memset(dense, 0x5A, 3 * huge)
        for i in range(3):
            ctypes.memset(sparse + i * huge, 0x01, 1)  # one small page in each
        if _huge_kib(dense) or _huge_kib(sparse):
            pytest.skip("this kernel backs every new mapping with huge pages itself")

        made = worker._collapse_private_memory()
        if _huge_kib(dense) == 0:
            pytest.skip("the kernel made no huge page here (memory too fragmented)")

        assert made >= 1
        assert _huge_kib(sparse) == 0
        assert ctypes.string_at(dense, 3 * huge) == b"\x5a" * (3 * huge)
        assert all(ctypes.string_at(sparse + i * huge, 2) == b"\x01\x00" for i in range(3))
    finally:
        libc.munmap(base, size)
