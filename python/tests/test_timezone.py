"""The Timezone class: construction from names, aliases, offsets and tzinfo
objects, and the rule readings of the zones this build carries."""
import calendar
import copy
import datetime as dt
import pickle
import zoneinfo

import pytest

from kestrum._native import Timezone


def epoch(*parts):
    return calendar.timegm(dt.datetime(*parts).timetuple())


SUMMER = epoch(2024, 7, 1)
WINTER = epoch(2024, 1, 1)
NO_RULES = "invalid timezone expression at byte 0: this build has no rules for the time zone {}"


@pytest.mark.parametrize("value, key", [
    ("Europe/Paris", "Europe/Paris"),
    ("US/Eastern", "America/New_York"),
    ("Asia/Calcutta", "Asia/Kolkata"),
    ("utc+5:30", "+05:30"),
    ("naive", "NAIVE"),
    ("Asia/Jerusalem", "Asia/Jerusalem"),
    (zoneinfo.ZoneInfo("Europe/Berlin"), "Europe/Berlin"),
    (dt.timezone(dt.timedelta(hours=-8)), "-08:00"),
    (dt.timezone.utc, "UTC"),
    (Timezone.UTC, "UTC"),
])
def test_construction(value, key):
    assert Timezone(value).key == key
    assert Timezone.from_value(value).key == key


@pytest.mark.parametrize("value, error", [(5, TypeError), (None, TypeError), ("", ValueError), ("+25:00", ValueError)])
def test_construction_refusals(value, error):
    with pytest.raises(error):
        Timezone(value)


@pytest.mark.parametrize("seconds, key, message", [
    (0, "UTC", None),
    (19800, "+05:30", None),
    (-30, None, "a fixed time zone offset must be a whole number of minutes"),
    (86399, None, "a fixed time zone offset must be a whole number of minutes"),
    (86400, None, "a fixed time zone offset must be within 24 hours of UTC"),
    (-86400, None, "a fixed time zone offset must be within 24 hours of UTC"),
])
def test_from_offset(seconds, key, message):
    if message is None:
        assert Timezone.from_offset(seconds).key == key
    else:
        with pytest.raises(ValueError) as info:
            Timezone.from_offset(seconds)
        assert str(info.value) == "invalid timezone expression at byte 0: " + message


# (zone, instant, offset_at, is_saving_at, abbreviation_at)
READINGS = [
    ("America/New_York", SUMMER, -14400, True, "EDT"),
    ("America/New_York", WINTER, -18000, False, "EST"),
    ("Europe/Paris", SUMMER, 7200, True, "CEST"),
    ("Australia/Sydney", WINTER, 39600, True, "AEDT"),
    ("Australia/Sydney", SUMMER, 36000, False, "AEST"),
    ("Asia/Kathmandu", SUMMER, 20700, False, "+0545"),
    ("UTC", SUMMER, 0, False, "UTC"),
    ("+05:30", SUMMER, 19800, False, None),
    ("Asia/Jerusalem", SUMMER, None, None, None),
    ("naive", SUMMER, None, None, None),
]


@pytest.mark.parametrize("name, instant, offset, saving, abbreviation", READINGS)
def test_readings_at_an_instant(name, instant, offset, saving, abbreviation):
    zone = Timezone(name)
    assert zone.offset_at(instant) == offset
    assert zone.is_saving_at(instant) is saving
    assert zone.abbreviation_at(instant) == abbreviation
    expected = None if offset is None else dt.timedelta(seconds=offset)
    assert zone.utcoffset(instant) == expected


@pytest.mark.parametrize("name, utc, known, fixed, naive, saving, standard", [
    ("America/New_York", False, True, False, False, True, -18000),
    ("UTC", True, True, True, False, False, 0),
    ("-23:59", False, True, True, False, False, -86340),
    ("Asia/Jerusalem", False, False, False, False, False, None),
    ("NAIVE", False, False, False, True, False, None),
])
def test_predicates(name, utc, known, fixed, naive, saving, standard):
    zone = Timezone(name)
    assert (zone.is_utc(), zone.is_known(), zone.is_fixed(), zone.is_naive(), zone.observes_saving(),
            zone.standard_offset) == (utc, known, fixed, naive, saving, standard)


def test_local_and_utc_readings():
    ny = Timezone("America/New_York")
    assert ny.into_local(SUMMER) == SUMMER - 14400
    assert ny.into_utc(SUMMER - 14400) == SUMMER
    assert ny.into_utc(WINTER - 18000) == WINTER
    # 02:30 on the spring-forward day does not exist and 01:30 on the
    # fall-back day happens twice: both resolve without error.
    assert ny.into_utc(epoch(2024, 3, 10, 2, 30)) in (epoch(2024, 3, 10, 6, 30), epoch(2024, 3, 10, 7, 30))
    assert ny.into_utc(epoch(2024, 11, 3, 1, 30)) in (epoch(2024, 11, 3, 5, 30), epoch(2024, 11, 3, 6, 30))
    assert Timezone("+01:00").into_utc(3600) == 0
    assert Timezone.UTC.into_local(7) == 7
    for name in ("Asia/Jerusalem", "NAIVE"):
        for member in ("into_local", "into_utc"):
            with pytest.raises(ValueError) as info:
                getattr(Timezone(name), member)(0)
            assert str(info.value) == NO_RULES.format(name)


def test_utcoffset_defaults_to_the_epoch():
    assert Timezone("Europe/London").utcoffset() == dt.timedelta(0)
    with pytest.raises(TypeError):
        Timezone("Europe/London").utcoffset(None)


def test_tables():
    registered = Timezone.registered()
    keys = [z.key for z in registered]
    assert len(registered) == 73 and registered[-1] == Timezone.UTC
    assert keys[:-1] == sorted(keys[:-1])
    aliases = Timezone.aliases()
    assert len(aliases) == 49 and aliases[0] == ("Asia/Calcutta", "Asia/Kolkata")
    assert all(Timezone(alias) == Timezone(target) for alias, target in aliases)


def test_protocol():
    eastern, new_york = Timezone("US/Eastern"), Timezone("America/New_York")
    assert eastern == new_york and hash(eastern) == hash(new_york)
    assert eastern.stable_hash() == new_york.stable_hash() > 0
    assert str(new_york) == "America/New_York"
    assert repr(new_york) == 'Timezone("America/New_York")'
    assert eval(repr(new_york)) == new_york
    assert not Timezone.UTC < Timezone("Europe/Paris")
    assert Timezone.UTC != "UTC"
    with pytest.raises(TypeError):
        Timezone.UTC < "UTC"
    for name in ("UTC", "NAIVE", "+05:30", "Europe/Paris", "Asia/Jerusalem"):
        zone = Timezone(name)
        assert pickle.loads(pickle.dumps(zone)) == zone
        assert copy.copy(zone) == zone and copy.deepcopy(zone) == zone
