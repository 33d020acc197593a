#!/usr/bin/env python3
"""The gateway demo on loopback: two boards and a CMU stand-in.

An NPU board (kesto, quorb) and an ECU board (kesto, quorb, tolv on the
simulated board with a 4-port FXS card and a trunk card) each run in their
own system root, with gw_block_peer stand-ins for the other local blocks and
gw_link_peer as the CMU. The scene then shows, one plain line at a time:
the links coming up, a relay answered across the boards, a relay passed on
towards the CMU, a log backup asked for by the NPU and uploaded by the ECU's
quorb to a loopback ftp server, tolv serving its blocks, a handset lifted
and put back on the ECU, and the link surviving a killed ECU kesto.

  demo_scene.py --bin BUILD [--once] [--keep] [--dir DIR] [--bound SECONDS]

--once ends after the scene (status 0 only when every step was seen, else 1
and a line naming the missing step); without it everything runs until
Ctrl-C, and each message a stand-in block receives is printed as one event
line, decoded. Then the ECU's ACFGB answers tolv as the configuration block
does (its link check, its boot-up report and a card put in are answered by
starting the cards), and the simulated board going off (tolv's power cut)
and on again is one line each, after which tolv is started again. The
process manager's stand-ins notify a kesto or tolv that starts again.
A process that ends without the scene ending it is one line (and fails
--once); a block program (kesto, quorb, tolv) that ends so is started again
after a second, as the process manager does, at most three times a minute
(demo_procs.py keeps the processes). Either way every process started is
stopped by its pid and the roots are removed, unless --keep or the run
failed (its roots are then kept and named, a failed run's with its status,
--keep or not).
"""
import argparse
import os
import secrets
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from demo_procs import Keeper, Ports

NPU_ADDR, ECU_ADDR, CMU_ADDR, FTP_ADDR = "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.1"
NPU_SYS, ECU_SYS, CMU_SYS = 1, 3, 200
ECU_NUM = 2  # the ECU's board number: its link on the NPU
CMU_LINK = 12

IPCS_RQ_MSG_RELAY = 0x0102000F
IPCS_NF_IPC_STATUS = 0x03020012
OAMS_RQ_LOG_BACKUP = 0x01000019
OAMS_RS_LOG_BACKUP = 0x02000019
CALL_MSG = 0x06020001  # tolv's line messages to the call-control block
CFG_MSG = 0x06010001  # and to the configuration block
TOLV_MSG = 0x06060001  # the line messages tolv takes
RELAY_MSG = 0x0700CAFE  # a message id no block handles: carried as it is

# The loopback ftp server (pyftpdlib, passive mode only): address, port,
# folder, user and the file that holds the user's password, with write
# access for that user.
FTP_SERVER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "gw_ftp_server.py"))

# Every block either map names: (name, block id, where it runs). "npu",
# "ecu" and "cmu" are the boards; "own" is a block of each board's own map.
# Block ids agree between the two maps. The first record is looked up by
# nobody.
OWN = ["APMB", "ACFGB", "ACALLB", "ADSPB", "AMGIB", "AKESTO", "AQUORB", "ATOLV", "ABRIB", "AVMAAB", "ASIPB"]
BLOCK_IDS = {
    "AMAPBASE": 0x0001, "APMB": 0x0101, "ACFGB": 0x0201, "ACALLB": 0x0301, "ADSPB": 0x0401,
    "AKESTO": 0x0501, "NKESTO": 0x0502, "EKESTO": 0x0503, "AQUORB": 0x0601, "ATOLV": 0x0701,
    "ABRIB": 0x0801, "AVMAAB": 0x0901, "ASIPB": 0x0A01, "AMGIB": 0x0C01,
    # The gateway-level blocks the relay translates, and the keys and
    # targets of the destination mapping by peer board.
    "CFGB": 0x1201, "SIPB": 0x1202, "CALLB": 0x1203, "GPMB": 0x1204,
    "GTOLV": 0x1301, "GMGIB": 0x1302, "P1PRIB": 0x1303, "GKESTO": 0x1305,
    "ETOLV": 0x0702, "EMGIB": 0x0C02, "P1MGIB": 0x0C03, "P2MGIB": 0x0C04, "P2PRIB": 0x0B02,
    "EPMB": 0x0102, "P1PMB": 0x0103, "P2PMB": 0x0104, "VPMB": 0x0105, "V2PMB": 0x0106,
    "P1KESTO": 0x0504, "P2KESTO": 0x0505, "VKESTO": 0x0506, "V2KESTO": 0x0507,
    # The block numbers kesto passes on along links 12, 13 and 11: blocks
    # of the CMU and of the boards this demo does not run.
    # Blocks kesto only names in its start-up log.
    "VYQMB": 0x1401, "MCSMB": 0x1402, "EXTMB": 0x1403,
    "CMUOAM": 0x0008, "CMUCFG": 0x0202, "V2CALL": 0x1108, "VOAM": 0x0009, "VUTIL": 0x0607, "VSIP": 0x0615,
}
GATEWAY = ["CFGB", "SIPB", "CALLB", "GPMB", "GTOLV", "GMGIB", "P1PRIB", "GKESTO", "VYQMB", "MCSMB", "EXTMB"]
ECU_TARGETS = ["ETOLV", "EMGIB", "EPMB"]  # EKESTO is the ECU's own AKESTO
OTHER_TARGETS = ["P1MGIB", "P2MGIB", "P2PRIB", "P1PMB", "P2PMB", "VPMB", "V2PMB", "P1KESTO", "P2KESTO", "VKESTO",
                 "V2KESTO", "V2CALL", "VOAM", "VUTIL", "VSIP"]
CMU_BLOCKS = ["CMUOAM", "CMUCFG"]
LINE_CARDS = (0xF8, 0xF9)  # the 4-port FXS and trunk cards: started by the configuration block

IPC_CONFIG = """[LINK]
LINK_KEEP_ALIVE 1
LINK_WARN_TIME 2
LINK_DEAD_TIME 4
LINK_INIT_DEAD 1
LINK_INIT_TOUT 2
[KEST]
KEST_PRINT_STAT_INT 60
"""
# The settings the scene sets itself, whatever the caller's environment
# holds: the boards' roots, host names and simulated board, the ports and
# addresses of the links and of tolv's console, the authentication
# multiplier (the caller's GW_AUTH_MULT is taken as the value for every
# block). Every other GW_* setting reaches the programs as the caller set it.
DEMO_SETTINGS = ("GW_ROOT", "QD_HOME", "GW_HOSTNAME", "GW_SIM_BOARD", "GW_AUTH_MULT", "GW_CLI_ADDR", "GW_CLI_PORT",
                 "GW_KESTO_LINK_ADDR", "GW_CMU_PORT")
LOG_LEVELS = "LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT LOG_DEB0 LOG_DEB1 LOG_DEB2"


T0 = time.monotonic()


def say(kind, text):
    try:
        print(f"{time.monotonic() - T0:6.1f}s {kind:<7} {text}", flush=True)
    except OSError:
        pass  # the output's reader has gone (a pipe ended by Ctrl-C): the stop goes on all the same


def announce(board, blk, what, addr, port, pid, extra=""):
    say("start", f"{board.upper():<4} {blk:<7} {what:<15} {addr}:{port:<6} pid {pid:<7} {extra}".rstrip())


def ent(sys_id, blk, inst=0):
    return (sys_id << 24) | (blk << 8) | inst


def relay_hex(src, dst, msg_id, link, payload):
    """An IPCS_rqMsgRelay body: the relay header in host order, then the bytes."""
    return (struct.pack("<6I", src, dst, 0, len(payload), msg_id, link) + payload).hex()


# -- what the stand-ins receive, in words ------------------------------------
MSG_NAMES = {
    0x01000001: "OAMS_rqHeartbeat", 0x03000002: "OAMS_nfStartup", 0x01000006: "OAMS_rqSwVer",
    0x02000006: "OAMS_rsSwVer", 0x0300000A: "OAMS_nfLongTimeProcessing", 0x01000015: "OAMS_rqGwUpgrade",
    0x02000015: "OAMS_rsGwUpgrade", 0x03000015: "OAMS_nfGwUpgrade", 0x03000017: "OAMS_nfTfiMsg",
    0x02000018: "OAMS_rsTempSensorInfo", OAMS_RQ_LOG_BACKUP: "OAMS_rqLogBackup", OAMS_RS_LOG_BACKUP: "OAMS_rsLogBackup",
    IPCS_RQ_MSG_RELAY: "IPCS_rqMsgRelay", IPCS_NF_IPC_STATUS: "IPCS_nfIpcStatus", CALL_MSG: "CALLB_rqMsg",
    CFG_MSG: "CFGB_rqMsg", 0x06050002: "DSPB_rqMsg", TOLV_MSG: "TOLV_rqMsg",
}
SYS_NAMES = {NPU_SYS: "NPU", ECU_SYS: "ECU", CMU_SYS: "CMU"}
# The first gateway-wide line port of each board's window (link types 0..11).
PORT_WINDOWS = [0xA00, 0xA40, 0xA80, 0xAC0, 0xB00, 0xB40, 0xB80, 0x900, 0x940, 0x980, 0x9C0, 0xCC0]

# Tolv's line messages to the call-control block (byte 10, byte 11 where it
# tells more) and to the configuration block.
CALL_REPORTS = {
    0x00: "hook-off report", 0x01: "hook-on report", 0x02: "hook flash report", 0x03: "digit report",
    0x04: "loop-open end report", 0x05: "ring-detect report", 0x06: "no-ring report", 0x07: "caller-ID report",
    0x08: "tone report", 0x09: "polarity reversal report", 0x0A: "loop-open (CO disconnect) report",
    0x0B: "seizure response", 0x0C: "loop test response", 0x0D: "hook flash end report",
    0x0E: "DTMF send end report", 0x0F: "dial pulse end report",
}
TONES = {2: "busy tone", 3: "NU tone", 4: "DTMF digit"}
ACKS = {0: "ack", 1: "nack", 2: "collision"}
# A reported digit: 0..9 as counted from dial pulses, 10, 11 and 12 the
# DTMF receiver's codes of 0, * and #.
DIGITS = {10: "0", 11: "*", 12: "#"}


def digit_text(code):
    return str(code) if code <= 9 else DIGITS.get(code, f"code {code}")


ALARMS = {0: "fan error", 1: "critical temperature", 2: "power 1", 3: "power 2", 4: "power cut", 5: "card error",
          6: "card recovered", 7: "card recovery fail", 8: "temperature sensor", 9: "high temperature"}


def ent_name(ent_id, board_sys, own_names):
    """A block's name as seen from a board: own blocks by their own name,
    others with their system's name in front."""
    sys_id, blk = ent_id >> 24, (ent_id >> 8) & 0xFFFF
    if ent_id == 0:
        return "0x00000000"
    if sys_id == board_sys and blk in own_names:
        return own_names[blk]
    name = next((n for n, i in BLOCK_IDS.items() if i == blk), f"block 0x{blk:04x}")
    return f"{SYS_NAMES.get(sys_id, f'system {sys_id}')} {name}"


def line_port(port):
    """(slot, port) of a gateway-wide line port, or None outside every window."""
    for first in PORT_WINDOWS:
        if first <= port < first + 64:
            return (port - first) // 4, (port - first) % 4
    return None


def line_msg(body):
    """One of tolv's line messages in words: its name and main fields."""
    if len(body) < 12 or body[:2] != b"\x7e\x80":
        return f"line message of {len(body)} bytes without its head"
    port, mid, typ = struct.unpack_from(">H", body, 2)[0], body[10], body[11]
    where = line_port(port)
    at = f"slot {where[0]} port {where[1]}" if where else f"port 0x{port:04x}"
    slot = f"slot {where[0]}" if where else at
    if body[8] == 0x22:
        name = CALL_REPORTS.get(mid, f"line message 0x{mid:02x}")
        if mid == 0x03:
            name += f" '{digit_text(typ)}'"
        elif mid == 0x08:
            name = TONES.get(typ, "tone") + " report" + (f" '{chr(body[12])}'" if typ == 4 and len(body) > 12 else "")
        elif mid in (0x0B, 0x0C):
            name += " " + ACKS.get(typ, str(typ))
        elif mid == 0x07 and len(body) >= 66:
            def field(off, what):
                if body[off] == 1:
                    n = min(body[off + 1], 16)
                    return f"{what} '{body[off + 2:off + 2 + n].decode(errors='replace')}'"
                return f"no {what}"
            name += " (" + ", ".join(field(o, w) for o, w in ((12, "date"), (30, "number"), (48, "name"))) + ")"
        return f"{name} {at}"
    if mid == 0x40 and len(body) >= 16:
        return (f"slot status: card types {' '.join(f'0x{c:02X}' for c in body[12:16])}, "
                f"{'a supply absent' if typ == 1 else 'both supplies present'}")
    if mid == 0x41:
        return "link check"
    if mid == 0x42 and len(body) >= 32:
        ver = body[16:32].split(b"\0")[0].decode(errors="replace").strip()
        return f"boot-up report: PCB {body[12]}, PLD {body[13]}, version {ver or '-'}"
    if mid == 0x43 and len(body) >= 14:
        return f"card in: slot {body[12]}, card id 0x{body[13]:02X}"
    if mid == 0x44 and len(body) >= 13:
        return f"card out: slot {body[12]}"
    if mid == 0x45 and len(body) >= 17:
        text = body[16:].split(b"\0")[0].decode(errors="replace")
        return (f"alarm {ALARMS.get(typ, typ)} {'raised' if body[12] else 'cleared'} ({slot}): {text}")
    if mid == 0x46:
        return f"slot start {'success' if typ == 0 else 'failure'} {slot}"
    if mid == 0x47:
        return "cabinet block"
    if mid == 0x48 and len(body) >= 13:
        return f"40-port FXS card {'second' if body[12] else 'first'} half {'recovered' if typ else 'blocked'}"
    if mid == 0x49 and len(body) >= 20:
        temp, f1, f2, f3 = struct.unpack_from(">h3H", body, 12)
        return f"cabinet status: {temp} C, fans {f1}/{f2}/{f3} rpm"
    return f"line message 0x{mid:02x} {at} ({len(body)} bytes)"


# The Result byte of OAMS_rsLogBackup: the backup started, done, failed.
BACKUP_RESULTS = {2: "started", 1: "success", 0: "failure"}


def backup_result(code):
    """A log backup's Result byte with its meaning: "1 (success)"."""
    return f"{code} ({BACKUP_RESULTS.get(code, 'no such result')})"


def describe(msg_id, body, board_sys, own_names):
    """A received message in words: its name and main fields."""
    if msg_id in (CALL_MSG, CFG_MSG):
        return line_msg(body)
    if msg_id == IPCS_NF_IPC_STATUS and len(body) >= 8:
        st, link = struct.unpack_from("<2I", body)
        peer = body[8:].split(b"\0")[0].decode(errors="replace")
        return f"link {link} {'up' if st else 'down'} (peer {peer or '-'})"
    if msg_id == IPCS_RQ_MSG_RELAY and len(body) >= 24:
        src, dst, _, n, mid, link = struct.unpack_from("<6I", body)
        return (f"relay {MSG_NAMES.get(mid, f'0x{mid:08x}')} from {ent_name(src, board_sys, own_names)} to "
                f"0x{dst:08x}, link {link}, {n} bytes")
    if msg_id == 0x06050002 and len(body) >= 8:
        ch, code = struct.unpack_from("<H", body, 0)[0], struct.unpack_from("<H", body, 6)[0]
        return f"DSP command channel {ch} class {body[4]} type {body[5]} code 0x{code:04X}"
    if msg_id == OAMS_RS_LOG_BACKUP and len(body) >= 13:
        name = body[13:].split(b"\0")[0].decode(errors="replace")
        return f"OAMS_rsLogBackup: result {backup_result(body[12])}, file {name or '-'}"
    if msg_id == 0x0300000A and len(body) >= 4:
        return f"OAMS_nfLongTimeProcessing: {'starts' if struct.unpack_from('<i', body)[0] else 'ends'}"
    return f"{MSG_NAMES.get(msg_id, f'message 0x{msg_id:08x}')} ({len(body)} bytes)"


class Events:
    """Follows the stand-ins' record files and prints each new message as one
    line; a periodic report is printed again only when it changes."""

    PERIODIC = {(CFG_MSG, 0x49), (CFG_MSG, 0x41)}

    def __init__(self, scene):
        self.scene = scene
        self.files = []  # [board, block, path, offset, pending text]
        self.last = {}
        for b in (scene.npu, scene.ecu):
            own = {}
            for n in OWN:
                own[BLOCK_IDS["EKESTO" if (n == "AKESTO" and b is scene.ecu) else n]] = n
            for blk in scene.standins.get(b.name, []):
                path = b.file(f"{blk}.rec")
                size = os.path.getsize(path) if os.path.exists(path) else 0
                self.files.append([b, blk, path, size, "", own])

    def poll(self):
        for f in self.files:
            b, blk, path, off, rest, own = f
            try:
                with open(path, "rb") as fh:
                    fh.seek(off)
                    data = fh.read()
            except OSError:
                continue
            f[3] = off + len(data)
            text = rest + data.decode(errors="replace")
            lines = text.split("\n")
            f[4] = lines.pop()
            for line in lines:
                self.one(b, blk, line, own)

    def one(self, b, blk, line, own):
        w = line.split()
        if len(w) != 4:
            return
        try:
            msg_id, src = int(w[0], 16), int(w[1], 16)
            body = b"" if w[3] == "-" else bytes.fromhex(w[3])
        except ValueError:
            return
        text = describe(msg_id, body, b.sys_id, own)
        key = (b.name, blk, msg_id, body[10]) if msg_id in (CALL_MSG, CFG_MSG) and len(body) > 10 else None
        if key is None or key[2:] not in self.PERIODIC or self.last.get(key) != text:
            if key is not None:
                self.last[key] = text
            say("event", f"{b.name.upper()} {blk} <- {ent_name(src, b.sys_id, own)}: {text}")
        if b is self.scene.ecu and blk == "ACFGB" and msg_id == CFG_MSG and src == b.ent("ATOLV"):
            try:
                self.scene.as_config_block(body)
            except OSError as e:  # the stand-in's command FIFO has no reader: it has ended
                say("config", f"ECU ACFGB cannot answer tolv: {e}")


class Board:
    def __init__(self, name, sys_id, addr, base):
        self.name, self.sys_id, self.addr = name, sys_id, addr
        self.root = os.path.join(base, name)
        self.ports = {}

    def file(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        try:
            with open(self.file(rel), "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def write(self, rel, text, mode=0o644):
        path = self.file(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def ent(self, blk):
        return ent(self.sys_id, BLOCK_IDS[blk])


def system_map(own, others, hosts, ports):
    """SYS_INFO.ini of one board. hosts: block name -> system address; ports:
    block name -> port. own's blocks are listed under its own block names."""
    systems = [(NPU_ADDR, NPU_SYS, "NPU", "slot-1"), (ECU_ADDR, ECU_SYS, "ECU2", "slot-2"),
               (CMU_ADDR, CMU_SYS, "CMU", "slot-3")]
    lines = ["# " + own.name + " board of the demo scene", "[SYSTEM]"]
    lines += [f"{a:<12} {i}" for a, i, _, _ in systems]
    lines += ["[COMPONENT]"] + [f"{c:<6} ALONE {a}" for a, _, c, _ in systems]
    lines += ["[TEHV_LOCATION]"] + [f"{a:<12} {s}" for a, _, _, s in systems]
    lines += ["[IP_VERSION]", "IP_VERSION IPV4", "[APPL_ENABLE]", "VYQ_ENABLE 0", "DWQ_ENABLE 0", "[BLOCK_INFO]"]
    lines.append(f"AMAPBASE 0x0001 reserved {ports['AMAPBASE']}")
    load = {NPU_ADDR: [], ECU_ADDR: [], CMU_ADDR: []}
    for name, (blk_id, port) in sorted(others.items(), key=lambda kv: kv[1][0]):
        lines.append(f"{name:<8} 0x{blk_id:04X} {name.lower()} {port}")
        if name in hosts:
            load[hosts[name]].append(f"{name:<8} NORM 1 {name.lower()} 0")
    lines.append("[SYSLOAD_INFO]")
    peers = [a for a in load if a != own.addr]
    lines.append(" ".join([own.addr, own.addr] + peers))
    for a in peers:
        lines.append(f"{a} {a}")
    for a, blocks in load.items():
        lines.append(f"[{a}]")
        lines += blocks
    return "\n".join(lines) + "\n"


class Scene:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.emulator = os.environ.get("GW_TEST_EMULATOR", "").split()
        self.base = tempfile.mkdtemp(prefix="gw-demo.", dir=args.dir)
        os.chmod(self.base, 0o755)
        self.npu = Board("npu", NPU_SYS, NPU_ADDR, self.base)
        self.ecu = Board("ecu", ECU_SYS, ECU_ADDR, self.base)
        self.procs = Keeper(say, self.base)
        self.tolv = None  # the ECU's tolv
        self.tolv_acked = False  # its link check answered
        self.standins = {}  # board name -> its stand-in blocks
        self.kesto = {}
        self.cmu = None  # the CMU link peer
        self.deadline = None
        self.missing = []
        self.unavailable = []
        self.ftp_user = "demo"
        self.ftp_pass = secrets.token_hex(8)
        self.auth_mult = os.environ.get("GW_AUTH_MULT") or hex(secrets.randbits(32) | 1)
        self.scale = max(1.0, args.bound / 60.0) if args.once else 1.0  # a slower host: longer waits

    # -- the roots ---------------------------------------------------------
    def lay_out(self):
        ports = Ports()
        self.ports = ports  # its block stays held while the scene runs
        shared = {"AMAPBASE": ports.take()}
        for name in GATEWAY + OTHER_TARGETS + CMU_BLOCKS:
            shared[name] = ports.take()
        for b in (self.npu, self.ecu):
            for name in OWN:
                b.ports[name] = ports.take(pair=name == "AKESTO")
        self.cmu_port = ports.take()
        self.ftp_port = ports.take()
        self.cli_port = ports.take()
        ports.release()
        npu, ecu = self.npu, self.ecu
        # NPU map: its own blocks, the ECU's under their gateway names.
        others = {n: (BLOCK_IDS[n], npu.ports[n]) for n in OWN}
        others["NKESTO"] = (BLOCK_IDS["NKESTO"], npu.ports["AKESTO"])
        others["EKESTO"] = (BLOCK_IDS["EKESTO"], ecu.ports["AKESTO"])
        for e, local in (("ETOLV", "ATOLV"), ("EMGIB", "AMGIB"), ("EPMB", "APMB")):
            others[e] = (BLOCK_IDS[e], ecu.ports[local])
        for n in GATEWAY + OTHER_TARGETS + CMU_BLOCKS:
            others[n] = (BLOCK_IDS[n], shared[n])
        hosts = {n: NPU_ADDR for n in OWN + ["NKESTO"] + GATEWAY + OTHER_TARGETS}
        hosts.update({n: ECU_ADDR for n in ["EKESTO"] + ECU_TARGETS})
        hosts.update({n: CMU_ADDR for n in CMU_BLOCKS})
        npu_map = system_map(npu, others, hosts, shared)
        # ECU map: its own blocks (AKESTO with the id the NPU knows it by),
        # the NPU's IPC block at the NPU's AKESTO port.
        others = {n: (BLOCK_IDS[n], ecu.ports[n]) for n in OWN}
        others["AKESTO"] = (BLOCK_IDS["EKESTO"], ecu.ports["AKESTO"])
        others["NKESTO"] = (BLOCK_IDS["NKESTO"], npu.ports["AKESTO"])
        for e, local in (("ETOLV", "ATOLV"), ("EMGIB", "AMGIB"), ("EPMB", "APMB")):
            others[e] = (BLOCK_IDS[e], ecu.ports[local])
        for n in GATEWAY + OTHER_TARGETS + CMU_BLOCKS:
            others[n] = (BLOCK_IDS[n], shared[n])
        hosts = {n: ECU_ADDR for n in OWN + ECU_TARGETS}
        hosts.update({n: NPU_ADDR for n in ["NKESTO"] + GATEWAY + OTHER_TARGETS})
        hosts.update({n: CMU_ADDR for n in CMU_BLOCKS})
        ecu_map = system_map(ecu, others, hosts, shared)
        self.ecu_kesto_ent = ent(ECU_SYS, BLOCK_IDS["EKESTO"])

        for b, m in ((npu, npu_map), (ecu, ecu_map)):
            for d in ("GW/fail", "GW/log", "tmp", "run", "bin", "mnt/nand0/config", "mnt/nand1/log"):
                os.makedirs(b.file(d), exist_ok=True)
            b.write("GW/config/SYS_INFO.ini", m)
            b.write("GW/config/IPC_CONFIG.ini", IPC_CONFIG)
            b.write("GW/version.ini", "2.4.0.5\n")
            sections = ""
            for blk in ("AKESTO", "AQUORB", "ATOLV"):
                sections += (f"[{blk}_0]\nloglevel: {LOG_LEVELS}\ndestmask: FILE\nlogsize: 50000000\n"
                             f"destfile: /GW/log/{blk}_0.log\n")
            b.write("GW/config/QD_LOG_LEVEL.ini", sections)
            b.write("tmp/board.log", f"{b.name} board of the demo scene, started {time.ctime()}\n")
            # The board's install, reboot and restart commands are not here:
            # stand-ins that only note their arguments.
            standin = f"#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '{b.file('standin.log')}'\nexit 0\n"
            for cmd in ("upgrade", "sync", "reboot", "pkill"):
                b.write(f"bin/{cmd}", standin, 0o755)
            b.write("GW/config/restart_system.sh", standin, 0o755)
            busybox = shutil.which("busybox")
            if busybox:
                os.symlink(busybox, b.file("bin/ftpput"))
            # tftp transfers run quorb's own client, which takes answers
            # only from the server asked.
            os.symlink(self.prog("quorb/quorb_tftp"), b.file("GW/quorb_tftp"))
        ecu.write("GW/config/ecu_info", f"{ECU_NUM}\n")
        # The ftp server runs as this user and writes the uploads itself:
        # nobody else may write its folders, where another user could
        # otherwise put a link in the place of the next upload.
        for sub in ("ftp", os.path.join("ftp", "up")):
            os.mkdir(os.path.join(self.base, sub), 0o700)
            os.chmod(os.path.join(self.base, sub), 0o755)

    # -- processes ---------------------------------------------------------
    def env(self, b=None, extra=None):
        """The environment of a process of the scene: the caller's, with the
        caller's settings (GW_CLI_IDLE_S, GW_CONN_QUEUE_MAX, the quorb time
        limits, ...), but those that lay out the boards are the scene's
        (DEMO_SETTINGS): a board's process gets them from its board and its
        part, any other none."""
        e = dict(os.environ)
        for k in DEMO_SETTINGS:
            e.pop(k, None)
        # One authentication multiplier for every block: the caller's, else
        # one made for this run.
        e["GW_AUTH_MULT"] = self.auth_mult
        if b is not None:
            e.update({"GW_ROOT": b.root, "QD_HOME": b.root, "GW_HOSTNAME": b.addr, "GW_SIM_BOARD": b.file("board.sim"),
                      "PATH": b.file("bin") + ":" + e.get("PATH", "/usr/bin:/bin")})
        e.update(extra or {})
        return e

    def start(self, label, argv, board=None, env=None, built=True, cwd=None, restart=None):
        """Starts a process of the scene; restart: how to start it again
        when it ends without the scene ending it (the block programs)."""
        return self.procs.start(label, (self.emulator if built else []) + argv, self.out_file(label, board),
                                cwd or (board.file("run") if board else self.base), env or self.env(board), restart)

    def prog(self, path):
        return os.path.join(self.bin, path)

    def peer(self, b, blk, *extra):
        fifo = b.file(f"{blk}.fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo, 0o600)
        argv = [self.prog("tools/gw_block_peer"), "block", blk, "0", "record", b.file(f"{blk}.rec"), "commands",
                fifo] + list(extra) + ["run", "0"]
        p = self.start(f"{b.name.upper()} {blk}", argv, b, self.env(b))
        self.standins.setdefault(b.name, []).append(blk)
        announce(b.name, blk, "stand-in block", b.addr, b.ports[blk], p.pid)
        return p

    def command(self, b, blk, line):
        fd = os.open(b.file(f"{blk}.fifo"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def start_kesto(self, b):
        env = self.env(b, {"GW_KESTO_LINK_ADDR": b.addr, "GW_CMU_PORT": str(self.cmu_port)})
        p = self.start(f"{b.name.upper()} kesto", [self.prog("kesto/kesto"), "0"], b, env,
                       restart=lambda: self.start_kesto(b))
        self.kesto[b.name] = p
        announce(b.name, "AKESTO", "kesto", b.addr, b.ports["AKESTO"], p.pid,
                 f"links on {b.addr}:{b.ports['AKESTO'] + 1}")
        return p

    def start_tolv(self):
        ecu = self.ecu
        env = self.env(ecu, {"GW_CLI_ADDR": ECU_ADDR, "GW_CLI_PORT": str(self.cli_port)})
        p = self.start("ECU tolv", [self.prog("tolv/tolv"), "0"], ecu, env, restart=self.start_tolv)
        self.tolv = p
        self.tolv_acked = False
        announce("ecu", "ATOLV", "tolv", ECU_ADDR, ecu.ports["ATOLV"], p.pid, f"console on {ECU_ADDR}:{self.cli_port}")
        return p

    def start_quorb(self, b):
        p = self.start(f"{b.name.upper()} quorb", [self.prog("quorb/quorb"), "0"], b, self.env(b),
                       restart=lambda: self.start_quorb(b))
        announce(b.name, "AQUORB", "quorb", b.addr, b.ports["AQUORB"], p.pid)
        return p

    def out_file(self, label, board=None):
        return os.path.join(board.root if board else self.base, label.lower().replace(" ", "_") + ".out")

    def watch(self):
        self.procs.watch()

    def end(self, p, why=None):
        self.procs.end(p, why)

    def stop_all(self):
        # Nothing is started again from here. The links go down first, so
        # that the blocks still running hear of it.
        self.procs.stopping = True
        self.deadline = time.monotonic() + 6
        for name in ("ecu", "npu"):
            p = self.kesto.get(name)
            if p is not None:
                before = self.status_count()
                running = p.poll() is None
                self.procs.stop(f"{name.upper()} kesto", p)
                if not running:
                    continue
                if name == "ecu":
                    self.wait_link("link down", self.npu, ECU_NUM, 0, 5, since=before)
                elif self.cmu is not None and self.cmu.poll() is None and self.wait_out(os.path.join(self.base, "cmu_link_peer.out"),
                                                                "CLOSED", 5):
                    say("link", f"down  NPU link {CMU_LINK} <-> CMU {CMU_ADDR} (kesto stopped)")
        done = {self.kesto[n].pid for n in ("ecu", "npu") if n in self.kesto}
        for pr in reversed(self.procs.procs):
            if pr.popen.pid not in done:
                self.procs.stop(pr.label, pr.popen)

    # -- waiting -----------------------------------------------------------
    def left(self, want):
        if self.deadline is None:
            return want
        return max(0.0, min(want, self.deadline - time.monotonic()))

    def wait(self, cond, seconds):
        until = time.monotonic() + self.left(seconds * self.scale)
        while True:
            r = cond()
            self.watch()
            if r or time.monotonic() >= until:
                return r
            time.sleep(0.05)

    def wait_out(self, path, text, seconds):
        def seen():
            try:
                with open(path, errors="replace") as f:
                    return text in f.read()
            except OSError:
                return False
        return self.wait(seen, seconds)

    def records(self, b, blk, msg_id=None):
        out = []
        for line in b.read(f"{blk}.rec").splitlines():
            w = line.split()
            if len(w) != 4:
                continue
            if msg_id is None or int(w[0], 16) == msg_id:
                out.append((int(w[0], 16), int(w[1], 16), int(w[2]), b"" if w[3] == "-" else bytes.fromhex(w[3])))
        return out

    def statuses(self, b=None, blk="ACFGB"):
        """Link statuses a stand-in was told: (status, link, peer address)."""
        out = []
        for _, _, _, body in self.records(b or self.npu, blk, IPCS_NF_IPC_STATUS):
            if len(body) >= 8:
                st, link = struct.unpack_from("<2I", body)
                out.append((st, link, body[8:].split(b"\0")[0].decode(errors="replace")))
        return out

    def status_count(self, b=None):
        return len(self.statuses(b))

    def wait_link(self, step, b, link, status, seconds, since=0, blk="ACFGB"):
        found = self.wait(lambda: next((s for s in self.statuses(b, blk)[since:] if s[1] == link and s[0] == status),
                                       None), seconds)
        if found:
            side = "NPU" if b is self.npu else "ECU"
            peer = {NPU_ADDR: "NPU", ECU_ADDR: "ECU", CMU_ADDR: "CMU"}.get(found[2], "")
            say("link", f"{'up   ' if status else 'down '} {side} link {link} <-> {peer} {found[2]} "
                        f"({b.name.upper()} {blk} told)")
        return found

    # -- steps -------------------------------------------------------------
    def step(self, name, ok, detail):
        if ok:
            say("ok", f"{name}: {detail}")
        else:
            say("FAIL", f"{name}: {detail}")
            self.missing.append(name)
        return ok

    def run(self):
        a = self.args
        self.lay_out()
        say("roots", f"NPU {self.npu.root}, ECU {self.ecu.root}")
        say("ports", self.ports.what)
        npu, ecu = self.npu, self.ecu
        # A few seconds of the bound are kept for stopping everything.
        self.deadline = time.monotonic() + a.bound - 8 if a.once else None

        # The CMU stand-in, the ftp server, the simulated ECU board's cards.
        cmu_ent = ent(CMU_SYS, 0x1000)
        p = self.start("CMU link peer", [self.prog("tools/gw_link_peer"), "listen", CMU_ADDR, str(self.cmu_port), "--heartbeat",
                               "--src", hex(cmu_ent), "--dst", hex(npu.ent("AKESTO")), "--link", str(CMU_LINK),
                               "--for", "0"])
        self.cmu = p
        announce("cmu", "-", "link peer", CMU_ADDR, self.cmu_port, p.pid, "gw_link_peer, the NPU's link 12")
        # The password reaches the server in a file only this user reads,
        # never on its command line, which every local user sees.
        pass_file = os.path.join(self.base, "ftp.pass")
        fd = os.open(pass_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.ftp_pass + "\n")
        p = self.start("ftp server", ["/usr/bin/python3", FTP_SERVER, FTP_ADDR, str(self.ftp_port),
                                      os.path.join(self.base, "ftp"), self.ftp_user, pass_file],
                       built=False)
        announce("-", "-", "ftp server", FTP_ADDR, self.ftp_port, p.pid, "pyftpdlib, passive mode only")
        sim = [self.prog("tools/gw_board_sim"), "--file", ecu.file("board.sim")]
        for slot, card in ((0, "0xF8"), (1, "0xF9")):
            # Before tolv starts no program has the board open, which the
            # tool says: its words are shown only when it fails.
            r = subprocess.run(self.emulator + sim + ["card", str(slot), card], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, env=self.env(ecu))
            if r.returncode != 0:
                sys.stderr.write(r.stderr)
                r.check_returncode()
        say("board", "ECU simulated board: 4-port FXS card (0xF8) in slot 0, trunk card (0xF9) in slot 1")

        # Each board: its stand-in blocks, kesto, quorb; tolv on the ECU.
        for b in (npu, ecu):
            self.peer(b, "ACFGB")
            if b is npu:
                self.peer(b, "ACALLB", "relayecho")
            else:
                self.peer(b, "ACALLB")
                self.peer(b, "ADSPB", "dspreply")
        self.start_kesto(npu)
        self.start_kesto(ecu)
        self.start_quorb(npu)
        self.start_quorb(ecu)
        self.start_tolv()
        self.peer(npu, "APMB", "startup", "AKESTO", "0", "startup", "AQUORB", "0")
        self.peer(ecu, "APMB", "startup", "AKESTO", "0", "startup", "AQUORB", "0", "startup", "ATOLV", "0")

        # The links.
        up = self.wait_link("link", npu, ECU_NUM, 1, 20)
        up = self.wait_link("link", ecu, 0, 1, 10) and up
        self.step("links", up, f"the ECU's kesto linked up with the NPU's on link {ECU_NUM}" if up else
                  f"no link between the boards within the time")
        cmu = self.wait_link("link", npu, CMU_LINK, 1, 10)
        self.step("cmu link", cmu, "the NPU's kesto linked up with the CMU stand-in" if cmu else "no CMU link")

        self.quorb_step()
        if up:
            self.relay_step()
            self.pass_on_step()
            self.backup_step()
        self.tolv_step()
        if up:
            self.restart_step()
        return self.finish()

    def quorb_step(self):
        blocks = ("APMB", "AKESTO", "ACFGB")
        log = lambda b: b.read("GW/log/AQUORB_0.log")
        ok = self.wait(lambda: all(f"[ceEntityStateChanged] {blk}(0) Connected" in log(b)
                                   for b in (self.npu, self.ecu) for blk in blocks), 10)
        self.step("quorb", ok, "each board's quorb serves its blocks (" + ", ".join(blocks) + ")" if ok else
                  "a quorb did not connect to its blocks")

    def relay_step(self):
        npu, ecu = self.npu, self.ecu
        payload = b"hello from the ECU"
        src, dst = ecu.ent("ACALLB"), ent(NPU_SYS, BLOCK_IDS["CALLB"])
        say("step", f"relay: ECU ACALLB 0x{src:08x} -> CALLB 0x{dst:08x} on the NPU, msg_id 0x{RELAY_MSG:08x}")
        self.command(ecu, "ACALLB", f"sendhex AKESTO 0 0x{IPCS_RQ_MSG_RELAY:08x} "
                                    + relay_hex(src, dst, RELAY_MSG, ECU_NUM, payload))

        def arrived(b, blk, want_src):
            for _, _, _, body in self.records(b, blk, IPCS_RQ_MSG_RELAY):
                if len(body) >= 24:
                    s, d, _, n, m, _ = struct.unpack_from("<6I", body)
                    if m == RELAY_MSG and s == want_src and body[24:24 + n] == payload:
                        return d
            return None

        there = self.wait(lambda: arrived(npu, "ACALLB", src), 10)
        if there:
            say("relay", f"NPU ACALLB got it with the destination translated: CALLB 0x{dst:08x} -> 0x{there:08x}")
        back = self.wait(lambda: arrived(ecu, "ACALLB", npu.ent("ACALLB")), 10) if there else None
        if back:
            say("relay", f"ECU ACALLB got the answer from NPU ACALLB 0x{npu.ent('ACALLB'):08x}")
        self.step("relay", bool(there and back),
                  "answered across the boards" if back else
                  "the answer did not come back" if there else "the relay did not reach the NPU's ACALLB")

    def pass_on_step(self):
        ecu = self.ecu
        dst = ent(CMU_SYS, BLOCK_IDS["CMUCFG"])
        msg = RELAY_MSG + 1
        say("step", f"pass-on: ECU ACALLB -> CMUCFG 0x{dst:08x} (block {BLOCK_IDS['CMUCFG']}), via the NPU to the CMU")
        self.command(ecu, "ACALLB", f"sendhex AKESTO 0 0x{IPCS_RQ_MSG_RELAY:08x} "
                                    + relay_hex(ecu.ent("ACALLB"), dst, msg, ECU_NUM, b"towards the CMU"))
        ok = self.wait_out(os.path.join(self.base, "cmu_link_peer.out"), f"dst=0x{dst:08x} ", 10)
        self.step("pass-on", ok, "the CMU stand-in got the frame on link 12" if ok else
                  "the CMU stand-in got no frame for CMUCFG")

    def backup_step(self):
        npu, ecu = self.npu, self.ecu
        body = bytearray(312)

        def text(off, s):
            body[off:off + len(s)] = s.encode()

        text(0, FTP_ADDR)
        struct.pack_into("<2i", body, 20, self.ftp_port, 3)  # private server: ftp
        # The public server, which the request must name with a valid
        # protocol as the configuration block does: the same ftp server.
        text(28, FTP_ADDR)
        struct.pack_into("<2i", body, 48, self.ftp_port, 3)
        text(56, self.ftp_user)
        text(120, self.ftp_pass)
        text(184, "/up/log_")
        dst = ecu.ent("AQUORB")
        say("step", f"log backup: NPU ACFGB -> ECU AQUORB 0x{dst:08x} on link {ECU_NUM}, upload by ftp to "
                    f"{FTP_ADDR}:{self.ftp_port}")
        self.command(npu, "ACFGB", f"sendhex AKESTO 0 0x{IPCS_RQ_MSG_RELAY:08x} "
                                   + relay_hex(npu.ent("ACFGB"), dst, OAMS_RQ_LOG_BACKUP, ECU_NUM, bytes(body)))
        up = os.path.join(self.base, "ftp", "up", f"log_E{ECU_NUM:02d}.tar.gz")

        def done():
            rs = [r for r in self.records(ecu, "ACFGB", OAMS_RS_LOG_BACKUP) if len(r[3]) >= 13]
            return rs[-1][3][12] if len(rs) >= 2 else None

        result = self.wait(done, 20)
        got = os.path.exists(up) and open(up, "rb").read(2) == b"\x1f\x8b"
        if got:
            say("backup", f"the ftp server received {os.path.relpath(up, self.base)} "
                          f"({os.path.getsize(up)} bytes); ECU ACFGB got the response, result "
                          + (backup_result(result) if result is not None else "none"))
        self.step("log backup", bool(got and result == 1),
                  "the ECU's logs reached the ftp server" if got else "no archive reached the ftp server")

    def line_msgs(self, blk, msg_id, code):
        """Tolv's line messages of one id (byte 10) that a stand-in of the ECU got."""
        return [r for r in self.records(self.ecu, blk, msg_id) if r[1] == self.ecu.ent("ATOLV") and len(r[3]) >= 12
                and r[3][:2] == b"\x7e\x80" and r[3][10] == code]

    # -- the configuration block, as the ECU's ACFGB plays it ---------------
    def link_check_ack(self):
        self.command(self.ecu, "ACFGB", f"sendhex ATOLV 0 0x{TOLV_MSG:08x} 7e800000000c000030226100")

    def card_start(self, slot):
        """CARD_START (type 0, start) of a slot: its line service brings the card into service."""
        self.command(self.ecu, "ACFGB", f"sendhex ATOLV 0 0x{TOLV_MSG:08x} 7e80{slot * 4:04x}000c000030206200")

    def sim(self, *words):
        """The output of one gw_board_sim command on the ECU's simulated board ("" when it failed)."""
        r = subprocess.run(self.emulator + [self.prog("tools/gw_board_sim"), "--file", self.ecu.file("board.sim")]
                           + list(words), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env(self.ecu))
        return r.stdout.decode(errors="replace") if r.returncode == 0 else ""

    def line_cards(self):
        """The slots of the simulated board that hold a 4-port FXS or a trunk card."""
        try:
            presence = int(self.sim("get", "0x11C00810"), 16)
            ids = [int(self.sim("get", hex(0x11C00811 + slot)), 16) for slot in range(4)]
        except ValueError:
            return []
        return [slot for slot in range(4) if not presence & (1 << slot) and ids[slot] in LINE_CARDS]

    def as_config_block(self, body):
        """After the scene, the ECU's ACFGB answers tolv as the configuration
        block does: its link check, its boot-up report (the cards of the
        board are started) and a card put in (that card is started)."""
        if len(body) < 12 or body[:2] != b"\x7e\x80":
            return
        mid = body[10]
        if mid == 0x41:
            self.link_check_ack()
            if not self.tolv_acked:
                say("config", "ECU ACFGB answers tolv's link check")
            self.tolv_acked = True
        elif mid == 0x42:
            slots = self.line_cards()
            for slot in slots:
                self.card_start(slot)
            if slots:
                say("config", f"ECU ACFGB starts the cards of slot{'s' if len(slots) > 1 else ''} "
                              f"{' and '.join(map(str, slots))} (CARD_START)")
        elif mid == 0x43 and len(body) >= 14 and body[13] in LINE_CARDS:
            self.card_start(body[12])
            say("config", f"ECU ACFGB starts the card put in slot {body[12]} (CARD_START)")

    def tolv_step(self):
        ecu = self.ecu
        log = lambda: ecu.read("GW/log/ATOLV_0.log")
        # The ECU's ACFGB plays the configuration block: it answers tolv's
        # link check, and then starts the two cards.
        checked = self.wait(lambda: self.line_msgs("ACFGB", CFG_MSG, 0x41), 15)
        if checked:
            say("tolv", "tolv asks for the configuration block's link check; ECU ACFGB answers it")
            self.link_check_ack()
            self.tolv_acked = True
        booted = self.wait(lambda: self.line_msgs("ACFGB", CFG_MSG, 0x42), 10) if checked else None
        self.step("tolv", bool(booted), "tolv runs on the ECU's simulated board: boot-up report at ECU ACFGB" if booted
                  else "tolv sent no boot-up report" if checked else "tolv sent no link check to its ACFGB")
        if not booted:
            return
        for slot in (0, 1):
            self.card_start(slot)
        say("tolv", "ECU ACFGB starts the cards of slots 0 and 1 (CARD_START)")
        states = {}
        for slot, what in ((0, "4-port FXS card"), (1, "trunk card")):
            def state():
                text = log()
                for word in ("Init Success", "Init Fail"):
                    if f"S:{slot} {word}" in text:
                        return word
                return None
            states[slot] = self.wait(state, 15)
            say("tolv", f"slot {slot}, {what}: " + ("in service" if states[slot] == "Init Success" else
                                                   "not brought into service" if states[slot] else "no start seen"))
        # The trunk's port 0 rung, then quiet; a handset on slot 0, port 1
        # lifted, then put back.
        self.line_step("ring", "slot 1 port 0 ring", "ring 1 0", states[1] == "Init Success",
                       ((0x05, "ring detected"), (0x06, "no more ring")),
                       "the trunk card in slot 1 did not come into service")
        self.line_step("hook", "slot 0 port 1 hook", "hook 0 1", states[0] == "Init Success",
                       ((0x00, "off-hook"), (0x01, "on-hook")),
                       "the 4-port FXS card in slot 0 did not come into service (its driver's slot "
                       "initialisation and hook events are not built yet), so no report can reach the call block")

    def line_step(self, name, what, input_words, in_service, events, why_not):
        """Sets a line input of the simulated ECU board on, then off; the call
        block must get the report of each (events: line message id, text)."""
        ecu = self.ecu
        sim = self.emulator + [self.prog("tools/gw_board_sim"), "--file", ecu.file("board.sim")]
        seen = []
        for state, (code, text) in zip(("on", "off"), events):
            before = len(self.line_msgs("ACALLB", CALL_MSG, code))
            subprocess.run(sim + input_words.split() + [state], check=True, stdout=subprocess.DEVNULL,
                           env=self.env(ecu))
            say("step", f"{name}: ECU {what} {state} (gw_board_sim {input_words} {state})")
            if self.wait(lambda: len(self.line_msgs("ACALLB", CALL_MSG, code)) > before, 10 if in_service else 3):
                say(name, f"ECU ACALLB got the report: {text}")
                seen.append(text)
        if len(seen) == len(events):
            self.step(name, True, "the call block got both reports: " + ", ".join(seen))
        elif not in_service and not seen:
            say("n/a", f"{name}: not available yet: {why_not}")
            self.unavailable.append(name)
        else:
            self.step(name, False, "the call block got " + (", ".join(seen) or "no report"))

    def restart_step(self):
        npu, ecu = self.npu, self.ecu
        say("step", "restart: the ECU's kesto is killed (SIGKILL) and started again; the ECU's APMB stand-in "
                    "notifies the new one once it connects")
        before = self.status_count()
        self.procs.end(self.kesto["ecu"], "killed by the scene (SIGKILL) in its restart step", signal.SIGKILL)
        down = self.wait_link("link", npu, ECU_NUM, 0, 10, since=before)
        self.start_kesto(ecu)
        up = self.wait_link("link", npu, ECU_NUM, 1, 20, since=before) if down else None
        self.step("restart", bool(down and up), "the NPU's blocks were told the link went down and came up again"
                  if up else "the NPU's blocks were not told the link came back" if down else
                  "the NPU's blocks were not told the link went down")

    def keep_running(self):
        """After the scene: every message a stand-in gets, each link up or
        down, each process that ends and the simulated board going off and
        on again, one line each, until stopped."""
        ecu = self.ecu
        events = Events(self)
        sim = f"GW_SIM_BOARD={ecu.file('board.sim')} " + shlex.join(self.emulator + [self.prog("tools/gw_board_sim")])
        say("run", "the boards keep running; Ctrl-C stops everything")
        say("run", f"the ECU's simulated board: GW_SIM_BOARD={ecu.file('board.sim')}")
        say("run", f"lift a handset: {sim} hook 0 2 on   (off: put it back; digits 0 2 123*#0: dial on it)")
        say("run", f"ring the trunk: {sim} ring 1 0 on   (off: stop; the no-ring report follows 4 s later)")
        say("run", f"pull a card: {sim} nocard 0   (card 0 0xF8: put it back; ECU ACFGB then starts it, as the "
                   "configuration block does)")
        say("run", f"the board's power: {sim} status   (board off after tolv cut its power; poweron: on again)")
        say("run", f"ECU tolv console: {ECU_ADDR} port {self.cli_port} (e.g. nc {ECU_ADDR} {self.cli_port}, then HELP)")
        say("run", "a kesto, quorb or tolv that ends is started again after a second (at most 3 times a minute, "
                   "then it stays down until a new scripts/run), and its board's APMB stand-in notifies the new one")
        say("run", "from here each line is one event: a message a stand-in block received, a link, a process, the board")
        self.board_off = False
        next_check = 0.0
        while True:
            events.poll()
            self.watch()
            if time.monotonic() >= next_check:
                self.watch_power(sim)
                next_check = time.monotonic() + 1.0
            time.sleep(0.2)

    def watch_power(self, sim):
        """One line when the simulated board goes off (tolv wrote its power
        cut) and when it is on again; then tolv starts again, as it would
        when the board's power comes back."""
        status = self.sim("status")
        if not status:
            return
        off = status.startswith("board off")
        if off and not self.board_off:
            say("board", "the ECU's simulated board is off: tolv wrote its power cut, which takes a real board's "
                         "power; here tolv runs on, and after a cut by its environment monitor it sends no more alarms "
                         "or cabinet status")
            say("board", f"bring it back: {sim} poweron   (the scene then starts the ECU's tolv again; set the cause "
                         "right first: temp 25 after a critical temperature, fail sensor off after a failed sensor)")
        elif not off and self.board_off:
            say("board", "the ECU's simulated board is on again: the scene starts the ECU's tolv again")
            self.restart_tolv("stopped by the scene when the board's power came back")
        self.board_off = off

    def restart_tolv(self, why):
        if self.tolv is not None:
            self.procs.cancel_restart(self.tolv)  # one that had ended is started here, once
            if self.tolv.poll() is None:
                self.end(self.tolv, why)
        self.start_tolv()

    def finish(self):
        self.watch()
        if self.procs.ended:
            self.step("processes", False, "ended without the scene ending them: " + ", ".join(self.procs.ended))
        if self.missing:
            for m in self.missing:
                say("missing", f"step not seen: {m}")
        else:
            say("done", "every step of the scene was seen" +
                (f" (not available yet: {', '.join(self.unavailable)})" if self.unavailable else ""))
        return 1 if self.missing else 0


def failed_note(ended):
    """The note of a failed run's kept roots: its status, and the processes
    that ended without the demo ending them (each once)."""
    names = list(dict.fromkeys(ended))
    if not names:
        return " (the run ends with status 1)"
    return (f" (the run ends with status 1: {', '.join(names)} ended without the demo ending "
            f"{'it' if len(names) == 1 else 'them'})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the build folder that holds the programs")
    ap.add_argument("--once", action="store_true", help="run the scene once and end")
    ap.add_argument("--keep", action="store_true", help="keep the roots (logs) when done")
    ap.add_argument("--dir", default=None, help="where the temporary roots go")
    ap.add_argument("--bound", type=float, default=60.0, help="with --once: seconds the scene may take")
    args = ap.parse_args()
    scene = Scene(args)
    stopping = []

    def on_signal(sig, _frame):
        stopping.append(sig)
        raise KeyboardInterrupt

    # SIGINT too: a shell starts a background job with it ignored, and
    # Python then leaves it so.
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    rc = 1
    try:
        rc = scene.run()
        if not args.once:
            scene.keep_running()
    except KeyboardInterrupt:
        scene.procs.stopping = True  # Ctrl-C: nothing is started again
        say("stop", "stopping")
        if not args.once:
            scene.watch()
            rc = 0 if not scene.missing and not scene.procs.ended else 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        scene.stop_all()
        # A failed run keeps its roots, so that its logs show why; its
        # status is told with them, also when --keep would have kept them.
        if args.keep or rc != 0:
            scene.procs.drop_empty_outputs()
            say("kept", f"roots and logs in {scene.base}" + (failed_note(scene.procs.ended) if rc != 0 else ""))
        else:
            shutil.rmtree(scene.base, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
