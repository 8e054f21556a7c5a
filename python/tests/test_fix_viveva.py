"""VIveva dictionary files read by the core, checked against lxml's reading of
the same bytes: the declared tags with their names and descriptions, the
grammars' member tags with their nested groups, and the message types."""
import json
import random

import pytest
from lxml import etree


def local(tag):
    return tag.split("}", 1)[-1].split(":", 1)[-1]


def collapse(text):
    return " ".join(text.split())


def members(grammar):
    out = []
    for child in grammar:
        if not isinstance(child.tag, str):
            continue
        name = local(child.tag)
        if name == "tag-constraint":
            out.append(int(child.get("name")))
        elif name == "grammar":
            inner = members(child)
            if inner:
                out.append(inner[0])
                out.append(inner[1:])
        else:
            out.extend(members(child))
    return out


def expected(text):
    root = etree.fromstring(text.encode(), etree.XMLParser(resolve_entities=False, no_network=True))
    tags, roots, msgtypes = [], [], []
    for vocabulary in root.iter("{*}vocabulary", "vocabulary"):
        for tag in vocabulary.iter("{*}vocabulary-tag", "vocabulary-tag"):
            name = tag.get("alt", tag.get("name")).lower()
            descriptions = [d for d in tag if isinstance(d.tag, str) and local(d.tag) == "description"]
            description = collapse(" " + " ".join("".join(d.itertext()) for d in descriptions)) if descriptions else ""
            tags.append([int(tag.get("name")), name, description or None])
    for binding in root.iter("{*}grammar-binding", "grammar-binding"):
        for grammar in binding:
            if isinstance(grammar.tag, str) and local(grammar.tag) == "grammar":
                roots.append([binding.get("type", "unknown"), members(grammar)])
        code = binding.get("type", "").split()
        if code and code[0] not in msgtypes:
            msgtypes.append(code[0])
    return tags, roots, msgtypes


HAND_WRITTEN = """<?xml version="1.0"?>
<cfg:cplugin-configuration xmlns:cfg="urn:bridge">
  <plugins><plugin name="p"><vocabulary-tag name="1"/></plugin></plugins>
  <vocabulary>
    <vocabulary-tag name="35" alt="MsgType"/>
    <cfg:vocabulary-tag name="11" alt="ClOrdID"><description>Client
      order</description><description><b>id</b> &amp; more</description></cfg:vocabulary-tag>
    <vocabulary-tag name="55" alt="Symbol" type="string"><description><![CDATA[a <raw> text]]></description></vocabulary-tag>
    <vocabulary-tag name="453" alt="NoPartyIDs" type="integer"/>
    <vocabulary-tag name="448" alt="PartyID"/>
    <vocabulary-tag name="452" alt="PartyRole" type="integer"/>
    <vocabulary-tag name="802" alt="NoPartySubIDs" type="integer"/>
    <vocabulary-tag name="523" alt="PartySubID"/>
  </vocabulary>
  <grammar-binding type="D">
    <grammar>
      <tag-constraint name="11" required="true"/>
      <grammar rg-name="Parties">
        <tag-constraint name="453"/><tag-constraint name="448"/>
        <other><grammar><tag-constraint name="802"/><tag-constraint name="523"/></grammar></other>
        <tag-constraint name="452"/>
      </grammar>
      <tag-constraint name="55"><range domain="ranges"/></tag-constraint>
    </grammar>
  </grammar-binding>
  <grammar-binding type="8 Outbound"><grammar><tag-constraint name="55"/></grammar></grammar-binding>
</cfg:cplugin-configuration>
"""


def generated(tags, grammars, seed=7):
    rng = random.Random(seed)
    vocabulary = "".join(
        f'<vocabulary-tag name="{tag}" alt="Field{tag}" type="{rng.choice(["string", "integer", "float", "char"])}">'
        f"<description>about  tag {tag}</description></vocabulary-tag>"
        for tag in range(1, tags + 1))
    bindings = []
    for g in range(grammars):
        picked = rng.sample(range(1, tags + 1), 6)
        body = "".join(f'<tag-constraint name="{t}"/>' for t in picked[:3])
        body += f'<grammar rg-name="Group{g}">' + "".join(f'<tag-constraint name="{t}"/>' for t in picked[3:]) + "</grammar>"
        bindings.append(f'<grammar-binding type="M{g}"><grammar>{body}</grammar></grammar-binding>')
    return f"<cplugin-configuration><vocabulary>{vocabulary}</vocabulary>{''.join(bindings)}</cplugin-configuration>"


@pytest.mark.parametrize("text", [HAND_WRITTEN, generated(300, 40)], ids=["hand-written", "generated"])
def test_the_reader_agrees_with_lxml(t, text):
    summary = json.loads(t.viveva_summary(text))
    tags, roots, msgtypes = expected(text)
    assert [row[:3] for row in summary["tags"]] == tags
    assert summary["roots"] == roots
    assert summary["msgtypes"] == msgtypes


def test_a_large_generated_file_loads(t):
    fields, definitions, messages = t.viveva_registry_counts(generated(10_000, 500), "bench")
    assert fields >= 10_000
    assert messages == 500
    assert definitions >= 500 + 2 * 500  # one message, one group and its item per grammar


@pytest.mark.parametrize("text, reason", [
    ("<cplugin-configuration><vocabulary>", "expected a closed <vocabulary>"),
    ("<c><a></b></c>", "expected a well-formed VIveva, got mismatched tag"),
    ('<!DOCTYPE c [<!ENTITY a "x"><!ENTITY b "&a;&a;&a;&a;">]><c>&b;</c>', "an entity declaration (a)"),
    ('<!DOCTYPE c [<!ENTITY e SYSTEM "file:///etc/hostname">]><c>&e;</c>', "an entity declaration (e)"),
])
def test_broken_and_hostile_files_are_refused(t, text, reason):
    # lxml's own reader refuses the broken ones too, or would expand what the core never does.
    with pytest.raises(ValueError) as refused:
        t.viveva_summary(text)
    message = str(refused.value)
    assert message.startswith("invalid cfb expression at byte ")
    assert reason in message
