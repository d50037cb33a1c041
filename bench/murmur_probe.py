#!/usr/bin/env python3
"""What ordinary users may do with channels and voice targets on the Mumble server we test
against (Debian's murmurd, a fresh database, its default ACLs), found by trying with scripted
clients. Prints what each client sent and what the server answered; it checks nothing and
never fails on an answer.

    bench/murmur_probe.py

Steps:
  a. alice, unregistered, asks for a temporary channel under the root: is it made, and is she
     moved into it?
  c. carol, unregistered, asks for a permanent channel under the root.
  The SuperUser (password set with `murmurd -supw`) then makes channels A, A/sub and B and links
  A with B, so that:
  b. alice, bob and carol move themselves into A, A/sub and B (UserState with their own session
     and channel_id).
  d. who hears normal talking from which channel; dave, in the root, sets voice targets
     (VoiceTarget) and whispers to a channel, a channel with its children, a channel with its
     links, and to sessions: who receives the voice, with which header target, and does the
     position still ride along?
  Then alice registers herself (UserState with her session and user_id 0) and asks again.
  e. the PermissionDenied messages seen on the way.
  f. channelcountlimit and channelnestinglimit (Debian's mumble-server.ini names both, defaults
     1000 and 10): set low, and at their defaults, how many channels and how deep the server
     lets users make them, and what it says when it refuses.
  g. the per-user message rate limit: what a burst of texts or of channel moves leaves.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from murmur_server import MURMURD, MurmurServer  # noqa: E402
from scripted_mumble import (CHANNEL_STATE, DENY_TYPES, MESSAGE_NAMES, PERMISSION_DENIED, USER_STATE,  # noqa: E402
                             VOICE_TARGET, ChannelStateField, Crowd, UserStateField, VoiceTargetField,
                             VoiceTargetTargetField, encode_fields, first, parse_server_voice)

SETTLE = 0.8  # long enough for the server's answers and broadcasts on loopback

# Mumble's ACL permission bits, to read PermissionDenied.permission and PermissionQuery.
PERMISSIONS = {0x1: "Write", 0x2: "Traverse", 0x4: "Enter", 0x8: "Speak", 0x10: "MuteDeafen", 0x20: "Move",
               0x40: "MakeChannel", 0x80: "LinkChannel", 0x100: "Whisper", 0x200: "TextMessage",
               0x400: "MakeTempChannel", 0x800: "Listen", 0x10000: "Kick", 0x20000: "Ban", 0x40000: "Register",
               0x80000: "SelfRegister"}

FIELD_NAMES = {
    CHANNEL_STATE: {1: "channel_id", 2: "parent", 3: "name", 4: "links", 5: "description", 6: "links_add",
                    7: "links_remove", 8: "temporary", 9: "position", 11: "max_users"},
    USER_STATE: {1: "session", 2: "actor", 3: "name", 4: "user_id", 5: "channel_id", 14: "comment", 15: "hash"},
    PERMISSION_DENIED: {1: "permission", 2: "channel_id", 3: "session", 4: "reason", 5: "type", 6: "name"},
    6: {1: "channel_id"},  # ChannelRemove
    8: {1: "session", 2: "actor", 3: "reason"},  # UserRemove
    20: {1: "channel_id", 2: "permissions", 3: "flush"},  # PermissionQuery
}


def permission_names(bits):
    return "|".join(name for bit, name in PERMISSIONS.items() if bits & bit) or "none"


def describe(message_type, fields):
    names = FIELD_NAMES.get(message_type, {})
    parts = []
    for number, values in sorted(fields.items()):
        name = names.get(number, f"#{number}")
        for value in values:
            if isinstance(value, bytes):
                try:
                    value = repr(value.decode("utf-8"))
                except UnicodeDecodeError:
                    value = value.hex()
            elif message_type == PERMISSION_DENIED and name == "type":
                value = f"{value} ({DENY_TYPES.get(value, '?')})"
            elif name in ("permission", "permissions"):
                value = f"0x{value:x} ({permission_names(value)})"
            parts.append(f"{name}={value}")
    return f"{MESSAGE_NAMES.get(message_type, message_type)}{{{', '.join(parts)}}}"


def exchange(clients, what, send):
    """Runs send(), waits, and prints every message each client got meanwhile (voice aside)."""
    marks = {c: len(c.messages) for c in clients}
    print(f"\n>> {what}")
    send()
    time.sleep(SETTLE)
    for client in clients:
        for message_type, fields in client.messages[marks[client]:]:
            if message_type in (CHANNEL_STATE, USER_STATE, PERMISSION_DENIED, 6, 8, 20):
                print(f"   {client.name} got {describe(message_type, fields)}")


def channel_named(client, name):
    return next((cid for cid, c in client.channels.items() if c["name"] == name), None)


def where(client, session):
    return client.users.get(session, {}).get("channel_id")


def voice_target(target_id, *targets):
    """targets: dicts with session (a list), channel_id, links, children."""
    encoded = []
    for target in targets:
        fields = [(VoiceTargetTargetField.SESSION, s) for s in target.get("session", [])]
        if "channel_id" in target:
            fields.append((VoiceTargetTargetField.CHANNEL_ID, target["channel_id"]))
        if target.get("links"):
            fields.append((VoiceTargetTargetField.LINKS, True))
        if target.get("children"):
            fields.append((VoiceTargetTargetField.CHILDREN, True))
        encoded.append((VoiceTargetField.TARGETS, encode_fields(fields)))
    return [(VoiceTargetField.ID, target_id), *encoded]


def whisper(talker, listeners, target_id, what):
    """talker talks for half a second on target_id; prints who got how many packets, and how."""
    before = {c: c.voice_from[talker.session] for c in listeners}
    talker.talk(position=(123.0, 456.0, 7.0), target=target_id)
    time.sleep(0.5)
    talker.stop_talking()
    time.sleep(SETTLE)
    got = []
    for client in listeners:
        count = client.voice_from[talker.session] - before[client]
        if count:
            packet = parse_server_voice(client.last_voice)
            got.append(f"{client.name}: {count} (header target {packet['target']}, position {packet['position']})")
        else:
            got.append(f"{client.name}: 0")
    print(f"   whisper target {target_id} ({what}) -> " + "; ".join(got))


def make_channel(client, parent, name, temporary=False, clients=None):
    fields = [(ChannelStateField.PARENT, parent), (ChannelStateField.NAME, name)]
    if temporary:
        fields.append((ChannelStateField.TEMPORARY, True))
    exchange(clients or [client], f"{client.name}: ChannelState{{parent={parent}, name='{name}'"
                                  f"{', temporary=true' if temporary else ''}}}",
             lambda: client.send(CHANNEL_STATE, fields))
    made = channel_named(client, name)
    print(f"   -> made: {made is not None} (id {made}); {client.name} is in channel {where(client, client.session)}")
    return made


def move_self(client, channel, clients):
    exchange(clients, f"{client.name}: UserState{{session={client.session}, channel_id={channel}}}",
             lambda: client.send(USER_STATE, [(UserStateField.SESSION, client.session),
                                              (UserStateField.CHANNEL_ID, channel)]))
    print(f"   -> {client.name} is in channel {where(client, client.session)}")


def set_target(client, target_id, clients, *targets):
    exchange(clients, f"{client.name}: VoiceTarget{{id={target_id}, targets={list(targets)}}}",
             lambda: client.send(VOICE_TARGET, voice_target(target_id, *targets)))


def set_superuser_password(server, password):
    """murmurd -supw writes the SuperUser's password into the database and exits."""
    server.stop()
    subprocess.run([MURMURD, "-ini", server.ini, "-supw", password], check=True, capture_output=True)
    server.start()


def rights_and_voice():
    print("== default ACLs (a fresh database as murmur_server.py makes it), unregistered users")
    with MurmurServer() as server:
        set_superuser_password(server, "probe")
        with Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
            alice, bob, carol, dave = (crowd.connect(name, record=True, track_voice=True)
                                       for name in ("alice", "bob", "carol", "dave"))
            everyone = [alice, bob, carol, dave]
            sync = next(fields for message_type, fields in alice.messages if message_type == 5)
            bits = first(sync, 4, 0)
            print(f"ServerSync permissions (root, unregistered user): 0x{bits:x} ({permission_names(bits)})")

            print("\na. a temporary channel under the root")
            make_channel(alice, 0, "alice-temp", temporary=True, clients=everyone)
            print("\nc. a permanent channel under the root")
            make_channel(carol, 0, "carol-perm", clients=everyone)

            print("\n-- the SuperUser (password set with murmurd -supw) makes channels: A, A/sub, B, and links A-B")
            admin = crowd.connect("SuperUser", record=True, password="probe")
            a = make_channel(admin, 0, "cell-A", clients=[admin, alice])
            sub = make_channel(admin, a, "cell-A-sub", clients=[admin])
            b = make_channel(admin, 0, "cell-B", clients=[admin])
            exchange([admin, alice], f"SuperUser: ChannelState{{channel_id={a}, links_add=[{b}]}}",
                     lambda: admin.send(CHANNEL_STATE, [(ChannelStateField.CHANNEL_ID, a),
                                                        (ChannelStateField.LINKS_ADD, b)]))
            print(f"   -> links of A as alice sees them: {sorted(alice.channels[a]['links'])}")
            make_channel(admin, 0, "admin-temp", temporary=True, clients=[admin])
            # The admin steps back to the root and out of the voice counts below.
            move_self(admin, 0, [admin])
            admin.close()

            print("\nb. unregistered users move themselves into existing channels")
            move_self(alice, a, everyone)
            move_self(bob, sub, everyone)
            move_self(carol, b, everyone)
            print("   where everyone is: " + ", ".join(f"{c.name} in {where(alice, c.session)}" for c in everyone))

            print("\na'. a temporary channel under a permanent one, by an unregistered user inside it")
            make_channel(alice, a, "alice-temp-in-A", temporary=True, clients=everyone)
            move_self(alice, a, everyone)

            print("\nd. voice: dave in the root talks and whispers; alice in A, bob in A/sub, carol in B (linked to A)")
            listeners = [alice, bob, carol]
            whisper(dave, listeners, 0, "normal talking in the root")
            whisper(alice, [bob, carol, dave], 0, "alice talking normally in A")
            whisper(bob, [alice, carol, dave], 0, "bob talking normally in A/sub")
            set_target(dave, 1, everyone, {"channel_id": a})
            whisper(dave, listeners, 1, "channel A")
            set_target(dave, 2, everyone, {"channel_id": a, "children": True})
            whisper(dave, listeners, 2, "channel A with children")
            set_target(dave, 3, everyone, {"channel_id": a, "links": True})
            whisper(dave, listeners, 3, "channel A with links")
            set_target(dave, 4, everyone, {"session": [carol.session]})
            whisper(dave, listeners, 4, "session carol")
            set_target(dave, 5, everyone, {"session": [alice.session, bob.session]}, {"channel_id": b})
            whisper(dave, listeners, 5, "sessions alice, bob and channel B")
            whisper(dave, listeners, 9, "a target id never set")
            set_target(alice, 1, everyone, {"channel_id": 0})
            whisper(alice, [bob, carol, dave], 1, "alice in A to the root channel")

            print("\n-- self-registration: alice sends UserState{session=<her own>, user_id=0}")
            exchange(everyone, f"alice: UserState{{session={alice.session}, user_id=0}}",
                     lambda: alice.send(USER_STATE, [(UserStateField.SESSION, alice.session),
                                                     (UserStateField.USER_ID, 0)]))
            print(f"   -> alice's user_id as bob sees it: {bob.users[alice.session].get('user_id')}")
            print("a''. c''. the same requests, registered")
            move_self(alice, 0, everyone)
            make_channel(alice, 0, "alice-temp-registered", temporary=True, clients=everyone)
            make_channel(alice, 0, "alice-perm-registered", clients=everyone)

            denied = [(c.name, fields) for c in everyone for fields in c.denied]
            print("\ne. every PermissionDenied seen: " + ("none" if not denied else ""))
            for name, fields in denied:
                print(f"   {name}: {describe(PERMISSION_DENIED, fields)}")


def temporary_channel(client, parent, name):
    exchange([client], f"{client.name}: ChannelState{{parent={parent}, name='{name}', temporary=true}}",
             lambda: client.send(CHANNEL_STATE, [(ChannelStateField.PARENT, parent), (ChannelStateField.NAME, name),
                                                 (ChannelStateField.TEMPORARY, True)]))
    return channel_named(client, name)


def register_self(client, clients):
    exchange(clients, f"{client.name}: UserState{{session={client.session}, user_id=0}}",
             lambda: client.send(USER_STATE, [(UserStateField.SESSION, client.session), (UserStateField.USER_ID, 0)]))


def limits():
    print("\n== f. channelcountlimit=3: four self-registered users ask for a temporary channel each")
    with MurmurServer(settings=("channelcountlimit=3",)) as server, \
            Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
        clients = [crowd.connect(f"user{i}", record=True) for i in range(4)]
        for client in clients:
            register_self(client, [client])
            make_channel(client, 0, f"{client.name}-room", temporary=True)
        print(f"   channels now: {sorted((cid, c['name']) for cid, c in clients[0].channels.items())}")

    print("\n== f. channelnestinglimit=2: a self-registered user asks for a temporary channel in their own")
    with MurmurServer(settings=("channelnestinglimit=2",)) as server, \
            Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
        nester = crowd.connect("nester", record=True)
        register_self(nester, [nester])
        made = make_channel(nester, 0, "deep1", temporary=True)
        make_channel(nester, made, "deep2", temporary=True)
    nest("channelnestinglimit=2", 5)

    print("\n== f. the defaults: the SuperUser makes channels until refused (rate limit raised for it)")
    with MurmurServer(users=10, settings=("messagelimit=100000", "messageburst=100000")) as server:
        set_superuser_password(server, "probe")
        with Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
            admin = crowd.connect("SuperUser", record=True, password="probe")
            for i in range(1010):
                admin.send(CHANNEL_STATE, [(ChannelStateField.PARENT, 0), (ChannelStateField.NAME, f"flat{i}")])
            admin.wait_until(lambda c: len(c.channels) + len(c.denied) >= 1011, timeout=60)
            print(f"   1010 asked under the root: {len(admin.channels)} channels in all (the root included); "
                  f"refusals: {[describe(PERMISSION_DENIED, d) for d in admin.denied[:2]]} "
                  f"({len(admin.denied)} in all)")
        server.restart()  # nothing here is temporary: start over on a fresh database instead
    nest(None, 13)


def nest(limit, tries):
    """The SuperUser nests permanent channels, one under the other, until refused."""
    print(f"\n== f. {limit or 'the default nesting limit'}: the SuperUser nests channels (rate limit raised)")
    settings = ("messagelimit=100000", "messageburst=100000") + ((limit,) if limit else ())
    with MurmurServer(settings=settings) as server:
        set_superuser_password(server, "probe")
        with Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
            admin = crowd.connect("SuperUser", record=True, password="probe")
            parent, depth = 0, 0
            for depth in range(1, tries + 1):
                admin.send(CHANNEL_STATE, [(ChannelStateField.PARENT, parent), (ChannelStateField.NAME, f"level{depth}")])
                admin.wait_until(lambda c: channel_named(c, f"level{depth}") is not None or c.denied, timeout=5)
                made = channel_named(admin, f"level{depth}")
                if made is None:
                    print(f"   level {depth} under {parent} refused: {describe(PERMISSION_DENIED, admin.denied[-1])}")
                    depth -= 1
                    break
                parent = made
            print(f"   deepest made: level {depth} (the root is level 0)")


def rate_limit():
    print("\n== g. the per-user message rate limit (messageburst=5, messagelimit=1 by default)")
    with MurmurServer() as server:
        set_superuser_password(server, "probe")
        with Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
            admin = crowd.connect("SuperUser", record=True, password="probe")
            a = make_channel(admin, 0, "cell-A")
            b = make_channel(admin, 0, "cell-B")
            walker, watcher = crowd.connect("walker", record=True), crowd.connect("watcher", record=True)
            time.sleep(6)  # the bucket refills after the joins
            before = len(watcher.texts)
            for i in range(20):
                walker.send_text(f"text {i}")
            time.sleep(2)
            print(f"   20 TextMessages at once: the watcher got {len(watcher.texts) - before}")
            time.sleep(6)
            moves = lambda: sum(1 for t, f in watcher.messages if t == USER_STATE and
                                first(f, UserStateField.SESSION) == walker.session and UserStateField.CHANNEL_ID in f)
            before = moves()
            for i in range(20):
                walker.send(USER_STATE, [(UserStateField.SESSION, walker.session),
                                         (UserStateField.CHANNEL_ID, a if i % 2 == 0 else b)])
            time.sleep(2)
            print(f"   20 moves of itself between two channels at once: the watcher saw {moves() - before}; "
                  f"the walker ends in {where(watcher, walker.session)} (asked last: {b})")
            time.sleep(6)
            before = moves()
            for i in range(10):
                walker.send(USER_STATE, [(UserStateField.SESSION, walker.session),
                                         (UserStateField.CHANNEL_ID, a if i % 2 == 0 else b)])
                time.sleep(0.5)
            time.sleep(1)
            print(f"   10 moves 0.5 s apart: the watcher saw {moves() - before}")


def main():
    rights_and_voice()
    limits()
    rate_limit()


if __name__ == "__main__":
    main()
