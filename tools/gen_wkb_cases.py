"""Writes core/tests/data/wkb_shapely_cases.tsv: WKB written by shapely (GEOS)
in both byte orders, beside the WKT shapely writes for it. The C++ test reads
the file; shapely is needed only to regenerate it.

Run: python tools/gen_wkb_cases.py
"""
import pathlib

import shapely
from shapely import wkt as shapely_wkt

TEXTS = [
    "POINT (1 2)",
    "POINT Z (1 2 3)",
    "POINT M (1 2 4)",
    "POINT ZM (1 2 3 4)",
    "POINT (-0.5 123.25)",
    "LINESTRING (0 0, 1 1, 2.5 -3)",
    "LINESTRING Z (0 0 0, 1 1 1)",
    "LINESTRING EMPTY",
    "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 1))",
    "POLYGON EMPTY",
    "MULTIPOINT ((1 2), (3 4))",
    "MULTIPOINT Z ((1 2 3), (4 5 6))",
    "MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))",
    "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))",
    "GEOMETRYCOLLECTION (POINT (1 2), LINESTRING (0 0, 1 1))",
    "GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (POLYGON ((0 0, 1 0, 1 1, 0 0))))",
    "GEOMETRYCOLLECTION EMPTY",
    "MULTIPOLYGON EMPTY",
    "POINT (0.1 0.3)",
    "POINT (123456789.125 -987654.0625)",
]


def main() -> None:
    out = pathlib.Path(__file__).resolve().parent.parent / "core/tests/data/wkb_shapely_cases.tsv"
    lines = [f"# written by tools/gen_wkb_cases.py with shapely {shapely.__version__}"]
    for text in TEXTS:
        geometry = shapely_wkt.loads(text)
        expected = shapely.to_wkt(geometry, rounding_precision=-1, trim=True)
        for order in (1, 0):
            wkb = shapely.to_wkb(geometry, hex=True, byte_order=order, flavor="iso", include_srid=False)
            lines.append(f"{wkb}\t{expected}")
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
