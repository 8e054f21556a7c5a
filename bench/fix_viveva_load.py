"""Reading a VIveva dictionary file of 1,000 and 10,000 vocabulary tags (with
50 and 500 grammars, each with a repeating group) into a registry, against
lxml's parse of the same bytes into a tree: the two sides timed pair by pair
in alternation, reported as the median of the per-pair ratios (kestrum /
peer), and a 10x larger file checked to cost about 10x.

The reader is reached through the test-support module:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/fix_viveva_load.py"""
import random

import _kestrum_testing as t
from lxml import etree
from paired import paired


def document(tags, grammars, seed=7):
    rng = random.Random(seed)
    vocabulary = "".join(
        f'<vocabulary-tag name="{tag}" alt="Field{tag}" type="{rng.choice(["string", "integer", "float"])}">'
        f"<description>about tag {tag}</description></vocabulary-tag>"
        for tag in range(1, tags + 1))
    bindings = []
    for g in range(grammars):
        picked = rng.sample(range(1, tags + 1), 6)
        body = "".join(f'<tag-constraint name="{p}"/>' for p in picked[:3])
        body += f'<grammar rg-name="Group{g}">' + "".join(f'<tag-constraint name="{p}"/>' for p in picked[3:]) + "</grammar>"
        bindings.append(f'<grammar-binding type="M{g}"><grammar>{body}</grammar></grammar-binding>')
    return f"<cplugin-configuration><vocabulary>{vocabulary}</vocabulary>{''.join(bindings)}</cplugin-configuration>"


def main():
    timings = {}
    for tags, grammars in ((1_000, 50), (10_000, 500)):
        text = document(tags, grammars)
        data = text.encode()
        assert t.viveva_registry_counts(text, "bench")[2] == grammars
        ratio, ours, peer = paired(lambda: t.viveva_registry_counts(text, "bench"), lambda: etree.fromstring(data), 7)
        timings[tags] = ours
        print(f"read_cfb_registry {tags} tags ({len(text) >> 10} KiB): ratio {ratio:.2f} "
              f"(ours {ours * 1e3:.1f} ms, lxml.etree.fromstring {peer * 1e3:.1f} ms)")
    print(f"read_cfb_registry scaling 10x input: {timings[10_000] / timings[1_000]:.1f}x time")


if __name__ == "__main__":
    main()
