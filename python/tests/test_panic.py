import threading

import pytest


def panic_type(t):
    try:
        t.panic("probe")
    except BaseException as e:  # noqa: B036
        return type(e)


def test_panic_escapes_except_exception(t):
    P = panic_type(t)
    assert P.__bases__ == (BaseException,)
    cases = [
        (lambda: t.panic("the index is inside the array"), ("the index is inside the array",)),
        (lambda: t.panic(), ("native code panicked with an unknown payload",)),
        (lambda: t.std_error(), ("native code panicked with an unknown payload",)),
    ]
    for call, args in cases:
        caught_by_exception = False
        try:
            try:
                call()
            except Exception:
                caught_by_exception = True
        except BaseException as e:  # noqa: B036
            assert type(e) is P
            assert e.args == args
        assert not caught_by_exception
    # the interpreter and the module stay usable
    assert t.add_ints(1, 2) == 3


def test_allocation_failure_is_memory_error(t):
    with pytest.raises(MemoryError):
        t.bad_alloc()
    assert t.add_ints(1, 2) == 3


def test_lock_count_nests_and_restores(t):
    assert t.lock_count(lambda: t.lock_count(lambda: 0)) == (1, (2, 0, 2), 1)
    # an exception raised in the callback leaves the count right too
    with pytest.raises(ZeroDivisionError):
        t.lock_count(lambda: 1 / 0)
    assert t.lock_count(lambda: None) == (1, None, 1)

    results = []

    def work():
        for _ in range(200):
            results.append(t.lock_count(lambda: t.lock_count(lambda: 1)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert set(results) == {(1, (2, 1, 2), 1)}


def test_reference_dropped_without_lock_is_released_at_next_entry(t):
    import sys

    value = object()
    before = sys.getrefcount(value)
    t.drop_on_thread(value)
    # the worker thread held no lock: its release waits in the queue
    assert sys.getrefcount(value) == before + 1
    t.live_values()
    assert sys.getrefcount(value) == before
