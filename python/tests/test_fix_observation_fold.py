"""Two observations of one delivery fold into one message: the later one's
statements stand, the earlier one fills what it left open, and a repeating
group merges occurrence by occurrence (simplefix reads the folded wire)."""
import json

import pytest
import simplefix

import kestrum._native as native
from kestrum._native import FixRegistry, VovEzova


def fixed(name, tag, dtype="utf8"):
    f = native.Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


def member(name, tag, dtype="utf8"):
    return {"name": name, "dtype": json.loads(native.Field(name, dtype).into_json())["dtype"], "nullable": True,
            "metadata": {"FIX:tag": str(tag)}}


@pytest.fixture(scope="module")
def registry():
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11), fixed("Account", 1),
                                   fixed("MsgSeqNum", 34, "uint64"), fixed("NoPartyIDs", 453, "int32"),
                                   fixed("PartyID", 448), fixed("PartyRole", 452, "int32")])
    item = {"name": "item", "nullable": False,
            "dtype": {"type": "struct", "fields": [member("PartyID", 448), member("PartyRole", 452, "int32")]}}
    reg.insert(native.Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                                  "dtype": {"type": "serie", "field": item}})))
    return reg


def observation(recorded, body):
    """One delivery (session S1, context C1, MsgSeqNum 3) as recorded at 12:00:`recorded`."""
    line = ("8=FIX.4.4|35=8|34=3|52=20240131-12:00:00.000|65032=S1|65008=C1|11=ORD-1|"
            f"65063=20240131-12:00:{recorded:02d}.000|{body}10=000|")
    return line.replace("|", "\x01").encode()


@pytest.mark.parametrize("earlier_first", [True, False])
def test_observations_of_one_delivery_merge_their_groups_occurrence_by_occurrence(registry, earlier_first):
    codec = VovEzova(registry)
    earlier = codec.parse_fix_line(observation(10, "453=2|448=P1|452=1|448=P2|452=3|"))
    later = codec.parse_fix_line(observation(20, "1=ACC|453=1|448=Q1|"))
    walked = list(codec.lifecycle([earlier, later] if earlier_first else [later, earlier]))
    folded = walked[-1]
    assert folded.by_path("Parties[0].PartyID").as_py() == "Q1"  # the later statement stands
    assert folded.by_path("Parties[0].PartyRole").as_py() == 1  # filled from the earlier one
    assert folded.by_path("Parties[1].PartyID").as_py() == "P2"
    parser = simplefix.FixParser()
    parser.append_buffer(folded.into_text("\x01").encode())
    wire = parser.get_message()
    assert wire is not None
    content = [(int(t), v.decode()) for t, v in wire.pairs if int(t) in (1, 453, 448, 452)]
    assert content == [(1, "ACC"), (453, "2"), (448, "Q1"), (452, "1"), (448, "P2"), (452, "3")]


def test_a_folded_message_keeps_the_contradictions_either_observation_said():
    account = fixed("Account", 1)
    account.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT"}]'
    party = fixed("PartyID", 448)
    party.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT","role":"24"}]'
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11), account, fixed("MsgSeqNum", 34, "uint64"),
                                   fixed("NoPartyIDs", 453, "int32"), party, fixed("PartyRole", 452, "int32")])
    item = {"name": "item", "nullable": False,
            "dtype": {"type": "struct", "fields": [member("PartyID", 448), member("PartyRole", 452, "int32")]}}
    reg.insert(native.Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                                  "dtype": {"type": "serie", "field": item}})))
    codec = VovEzova(reg)
    earlier = codec.parse_fix_line(observation(10, "1=A-1|453=1|448=P-9|452=24|"))
    later = codec.parse_fix_line(observation(20, "1=B-2|453=1|448=B-2|452=24|"))
    said = ("parties", "states ACCOUNT:P-9 where ACCOUNT:A-1 is already stated")
    assert said in earlier.anomalies and said not in later.anomalies
    folded = list(codec.lifecycle([earlier, later]))[-1]
    assert folded.event().accountids == {"ACCOUNT": "B-2"}  # the later statement stands
    assert folded.anomalies.count(said) == 1


@pytest.mark.parametrize("with_group", [True, False])
def test_a_folded_message_states_the_other_observation_s_security_identifiers(with_group):
    # The earlier observation names the instrument by CUSIP, the later one by
    # ISIN: the fold keeps both, in the content too where the registry has
    # an alternative identifiers group, so they survive a write and a read.
    fields = [fixed("MsgType", 35), fixed("ClOrdID", 11), fixed("MsgSeqNum", 34, "uint64"), fixed("SecurityID", 48),
              fixed("SecurityIDSource", 22)]
    if with_group:
        fields += [fixed("NoSecurityAltID", 454, "int32"), fixed("SecurityAltID", 455), fixed("SecurityAltIDSource", 456)]
    reg = FixRegistry.from_fields(fields)
    if with_group:
        item = {"name": "item", "nullable": False,
                "dtype": {"type": "struct", "fields": [member("SecurityAltID", 455), member("SecurityAltIDSource", 456)]}}
        reg.insert(native.Field.from_json(json.dumps({"name": "SecAltIDs", "nullable": True,
                                                      "metadata": {"FIX:counter": "454"},
                                                      "dtype": {"type": "serie", "field": item}})))
    codec = VovEzova(reg)
    earlier = codec.parse_fix_line(observation(10, "22=1|48=037833100|"))
    later = codec.parse_fix_line(observation(20, "22=4|48=US0378331005|"))
    folded = list(codec.lifecycle([earlier, later]))[-1]
    both = {"CUSIP": "037833100", "ISIN": "US0378331005"}
    assert folded.event().securityids == both
    again = codec.parse_fix_line(folded.into_text("\x01").encode())
    assert again.event().securityids == (both if with_group else {"ISIN": "US0378331005"})
    if with_group:
        parser = simplefix.FixParser()
        parser.append_buffer(folded.into_text("\x01").encode())
        wire = parser.get_message()
        assert [(int(t), v.decode()) for t, v in wire.pairs if int(t) in (22, 48, 454, 455, 456)] == [
            (22, "4"), (48, "US0378331005"), (454, "1"), (455, "037833100"), (456, "1")]


def delivery(seqnum, order, recorded, account):
    """One observation of delivery `seqnum` of order `order`, recorded at 12:00:`recorded` (None: no recording instant,
    sent at 12:00:59, later than every recording)."""
    recording = "" if recorded is None else f"65063=20240131-12:00:{recorded:02d}.000|"
    sent = "59" if recorded is None else "00"
    line = (f"8=FIX.4.4|35=8|34={seqnum}|52=20240131-12:00:{sent}.000|65032=S1|65008=C1|11={order}|{recording}"
            f"1={account}|10=000|")
    return line.replace("|", "\x01").encode()


@pytest.mark.parametrize("observed, accounts, earliest", [
    # Recorded at 10, 30 and 20: the one recorded at 30 is the base, its statement stands.
    ([(3, "ORD-1", 10, "A10"), (3, "ORD-1", 30, "A30"), (3, "ORD-1", 20, "A20")], ["A30"], 10),
    # An observation with no recording instant folds after those with one, however late it was sent.
    ([(3, "ORD-1", 10, "A10"), (3, "ORD-1", None, "LATE"), (3, "ORD-1", 20, "A20")], ["A20"], 10),
    # Two repeats of one observation after the base.
    ([(3, "ORD-1", 10, "A10"), (3, "ORD-1", 10, "A10"), (3, "ORD-1", 20, "A20")], ["A20"], 10),
    # Deliveries of other session events stay apart.
    ([(3, "ORD-1", 10, "A10"), (4, "ORD-2", 20, "B20")], ["A10", "B20"], 10),
])
def test_a_walk_folds_the_observations_of_each_delivery_into_one_message(registry, observed, accounts, earliest):
    codec = VovEzova(registry)
    messages = [codec.parse_fix_line(delivery(*o)) for o in observed]
    walked = list(codec.lifecycle(messages))
    assert sorted(m.get_by_tag(1).as_py() for m in walked) == accounts
    folded = next(m for m in walked if m.get_by_tag(11).as_py() == "ORD-1")
    # The folded message keeps the earliest recording instant of its observations.
    assert folded.event().recdunix // 10**9 % 60 == earliest


def unrelated(i):
    """A line naming no session event: it never folds."""
    return f"8=FIX.4.4|35=8|34={100 + i}|52=20240131-12:01:00.000|11=OTHER-{i}|10=000|".replace("|", "\x01").encode()


@pytest.mark.parametrize("lines, answered", [
    # Recorded at 10, 30 and 20, another delivery between: one message each, at the place of its first line.
    ([delivery(3, "ORD-1", 10, "A10"), delivery(4, "ORD-2", 20, "B20"), delivery(3, "ORD-1", 30, "A30"),
      delivery(3, "ORD-1", 20, "A20")], [("ORD-1", "A30"), ("ORD-2", "B20")]),
    # A refused line keeps its place among the folded messages.
    ([delivery(3, "ORD-1", 10, "A10"), b"", delivery(3, "ORD-1", 30, "A30")], [("ORD-1", "A30"), "refused"]),
    # Observations 64 lines apart arrive in different batches and stay apart.
    ([delivery(3, "ORD-1", 10, "A10")] + [unrelated(i) for i in range(63)] + [delivery(3, "ORD-1", 30, "A30")],
     [("ORD-1", "A10")] + [(f"OTHER-{i}", None) for i in range(63)] + [("ORD-1", "A30")]),
])
@pytest.mark.parametrize("threads", [1, 8])
def test_parsed_lines_fold_the_observations_of_one_delivery_in_each_batch(registry, lines, answered, threads):
    stream = VovEzova(registry, threads=threads).parse_lines(iter(lines))
    got = []
    while True:
        try:
            m = next(stream)
        except StopIteration:
            break
        except ValueError as refused:
            assert "expected a captured row, got no bytes" in str(refused)
            got.append("refused")
            continue
        account = m.get_by_tag(1)
        got.append((m.get_by_tag(11).as_py(), None if account is None else account.as_py()))
    assert got == answered


@pytest.mark.parametrize("threads", [1, 8])
def test_capture_rows_fold_the_observations_of_one_delivery_in_each_run(registry, threads):
    import pyarrow as pa

    lines = [delivery(3, "ORD-1", 10, "A10"), delivery(4, "ORD-2", 20, "B20"), delivery(3, "ORD-1", 30, "A30"),
             delivery(3, "ORD-1", 20, "A20")]
    rows = VovEzova(registry, threads=threads).parse_text_arrow_reader(pa.table({"body": lines})).read_all()
    assert list(zip(rows.column("ClOrdID").to_pylist(), rows.column("Account").to_pylist())) == [
        ("ORD-1", "A30"), ("ORD-2", "B20")]


# The folded message names every line its observations were read from, in
# ascending order and each once, however the observations arrive.
@pytest.mark.parametrize("order", [(0, 1, 2), (2, 1, 0), (1, 2, 0), (0, 0, 2)])
def test_a_folded_message_lists_the_lines_it_was_read_from_ascending(registry, order):
    codec = VovEzova(registry)
    lines = [native.TextLine(7 * i, observation(recorded, "1=ACC|").decode().replace("\x01", "|"))
             for i, recorded in enumerate((10, 20, 30))]
    messages = [next(iter(codec.parse_text_line(lines[i]))) for i in order]
    [folded] = list(codec.lifecycle(messages))
    assert [u.as_py() for u in folded.event().srcuuids] == sorted({lines[i].curruuid.as_py() for i in order})
