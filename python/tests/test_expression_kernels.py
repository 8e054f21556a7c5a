"""Column kernels of the batch tier on the layouts and slices their fast
paths take, each equal to the row tier on the same rows."""

import pyarrow as pa
import pytest

from kestrum._native import Field, Term

TEXTS = ["Abc", None, "ÄbAb", "", "XYZ straße", "İx", "ǅ", "plain ascii", None, "ΣΑΣ"]
ASCII = ["Abc", None, "", "XYZ", "mIxEd 123", None, "q"]


@pytest.mark.parametrize("values", [TEXTS, ASCII], ids=["mixed", "ascii"])
@pytest.mark.parametrize("kind, declared", [(pa.string(), "utf8"), (pa.large_string(), "large_utf8"),
                                            (pa.string_view(), "utf8_view")], ids=["utf8", "large", "view"])
@pytest.mark.parametrize("window", [(0, None), (2, 4), (1, 5)], ids=["whole", "slice", "offset"])
@pytest.mark.parametrize("function", ["lower", "upper"])
def test_case_kernels_equal_the_row_tier(values, kind, declared, window, function):
    column = pa.array(values, kind)
    start, length = window
    column = column.slice(start, length)
    batch = pa.record_batch({"s": column})
    bound = Term(f"{function}(s)").bind(Field("row", f"struct<s: {declared}>"))
    answers = bound.evaluate_arrow_batch(batch).to_pylist()
    rows = [bound.eval({"s": v}) for v in column.to_pylist()]
    assert answers == rows
    assert [None if v is None else getattr(v, function)() for v in column.to_pylist() if v not in ("İx", "ΣΑΣ")] == \
        [a for a, v in zip(answers, column.to_pylist()) if v not in ("İx", "ΣΑΣ")]
