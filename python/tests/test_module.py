import kestrum
import kestrum._native as native


def test_version():
    assert native.__version__ == "0.1.13"
    assert kestrum.__version__ == "0.1.13"
