"""Waiting for a change that another thread announces on a condition variable."""

import threading
import time
from collections.abc import Callable

from harness.build import deadline_after


def wait_until(changed: threading.Condition, ready: Callable[[], bool], timeout: float, failure: Callable[[], str]) -> None:
    """Waits, holding `changed` except while waiting on it, until `ready()` holds; after `timeout`
    seconds (as allowed for the build under test) raises an AssertionError with the text `failure()`."""
    deadline = deadline_after(timeout)
    with changed:
        while not ready():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(failure())
            changed.wait(remaining)
