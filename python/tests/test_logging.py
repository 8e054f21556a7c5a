import logging

import pytest

import kestrum._native as native

DEBUG, TRACE, WARNING = 10, 5, 30


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def capture(t):
    attached = []

    def attach(name, level):
        logger = logging.getLogger(name)
        handler = Capture()
        logger.addHandler(handler)
        logger.setLevel(level)
        attached.append((logger, handler))
        return handler

    t.refresh_logging()
    yield attach
    for logger, handler in attached:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    t.refresh_logging()


def test_record_reaches_logger_named_by_target(t, capture):
    handler = capture("kestrum.iceberg.table", DEBUG)
    assert t.log_record("kestrum::iceberg::table", DEBUG, "committed 3 files") is True
    [record] = handler.records
    assert record.name == "kestrum.iceberg.table"
    assert record.levelno == DEBUG
    assert record.getMessage() == "committed 3 files"


def test_filters_by_target(t, capture):
    cases = [
        # target, level, logger, reaches
        ("kestrum::fix::cfb", TRACE, "kestrum.fix.cfb", True),
        ("kestrum", DEBUG, "kestrum", True),
        ("other::thing", DEBUG, "other.thing", False),
        # a longer first word that merely begins with "kestrum" is outside it
        ("kestrumx::thing", DEBUG, "kestrumx.thing", False),
        ("other::thing", WARNING, "other.thing", True),
        ("kestrumx::thing", 40, "kestrumx.thing", True),
    ]
    for target, level, logger, reaches in cases:
        handler = capture(logger, 1)
        formatted = t.log_record(target, level, "message with 100% text")
        assert formatted is reaches, target
        assert len(handler.records) == (1 if reaches else 0), target
        if reaches:
            assert handler.records[0].getMessage() == "message with 100% text"


def test_disabled_logger_is_not_formatted(t, capture):
    handler = capture("kestrum.auth.lease", WARNING)
    assert t.log_record("kestrum::auth::lease", DEBUG, "lease renewed") is False
    assert handler.records == []


def test_level_change_applies_after_refresh(t, capture):
    handler = capture("kestrum.fix.registry", DEBUG)
    logger = logging.getLogger("kestrum.fix.registry")
    assert t.log_record("kestrum::fix::registry", DEBUG, "one") is True
    logger.setLevel(WARNING)
    # the enabled answer is cached until the cache is dropped
    assert t.log_record("kestrum::fix::registry", DEBUG, "two") is True
    t.refresh_logging()
    assert t.log_record("kestrum::fix::registry", DEBUG, "three") is False
    logger.setLevel(DEBUG)
    t.refresh_logging()
    assert t.log_record("kestrum::fix::registry", DEBUG, "four") is True
    assert [r.getMessage() for r in handler.records] == ["one", "two", "four"]


def test_refresh_logging_of_the_module():
    assert native.refresh_logging() is None
