"""Field documents of repeating groups shared by the FIX group tests: a
member, a group of members counted by a tag, and the Parties group with its
nested PtysSubGrp."""


def member(name, tag):
    return {"name": name, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}


def group(name, counter, members):
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
    return {"name": name, "nullable": True, "metadata": {"FIX:counter": str(counter)},
            "dtype": {"type": "serie", "field": item}}


SUB = group("PtysSubGrp", 802, [member("PartySubID", 523), member("PartySubIDType", 803)])
PARTIES = group("Parties", 453, [member("PartyID", 448), member("PartyRole", 452), SUB])
