"""What kestrum does so far: the module imports, shows its constants, and
reports a refused call as the Python exception of its kind."""
import kestrum
import kestrum._native as native

print(f"kestrum {kestrum.__version__}")
for name in native.__all__:
    value = getattr(native, name)
    if isinstance(value, (str, int)):
        print(f"  {name:<32} {value!r}")

try:
    native.refresh_logging("unexpected")
except TypeError as exc:
    print(f"refused call -> {type(exc).__name__}: {exc}")
