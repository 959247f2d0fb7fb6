#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under corpus/<target>/.

Run from anywhere: python3 tests/fuzz/make_seeds.py. The seeds are small,
well-formed examples of each input layout (see the comment at the top of
each *_fuzz.cpp) plus a few near misses; libFuzzer mutates from there.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WIRE_ALPHABET = "QmZ7xTb2LrKc9VnWa/Hy4GpJ0dUf+Ns6EkBq1OiRt8MgYh3SlCo5PeXjAvDuFzIw"
STRING_LIST_HEADER = b"*VextTStringsToTStream 1.0*"
LARGE_MARKER = b"_LaRgEsIzE_"


def le32(n):
    return struct.pack("<i", n)


def packed(data):
    return zlib.compress(data, 6)


def scramble(data):
    key = 0x5C1E
    out = bytearray()
    for b in data:
        s = b ^ (key >> 8)
        out.append(s)
        key = ((key + s) * 0x7F4D + 0xE17B) & 0xFFFF
    return bytes(out)


def base64_wire(data):
    std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    import base64
    text = base64.b64encode(data).decode()
    return "".join(WIRE_ALPHABET[std.index(c)] if c != "=" else "=" for c in text).encode()


def field(data):
    return base64_wire(scramble(data))


def string_list(items):
    out = STRING_LIST_HEADER + le32(len(items))
    for item in items:
        out += le32(len(item)) + item
    return out


def container(entries):
    out = le32(len(entries))
    for name, data in entries:
        out += le32(len(name)) + name + le32(len(data)) + data
    return out


def utf16(text):
    return text.encode("utf-16-le")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def framed(rest):
    return le32(len(rest)) + rest


def main():
    ok = b"KVSTART" + packed(b"RESULTOK")
    write("answer_reader_fuzz", "ok", b"\x07" + framed(ok))
    write("answer_reader_fuzz", "ok_one_byte_reads", b"\x00" + framed(ok))
    write("answer_reader_fuzz", "error", b"\x03" + framed("KVERR查無此程式NOFUNCTION".encode("utf-8")))
    write("answer_reader_fuzz", "unannounced", b"\x05" + le32(0) + ok)
    write("answer_reader_fuzz", "prefix_then_start", b"\x09" + le32(len(ok)) + b"junk" + ok)
    write("answer_reader_fuzz", "large_marker",
          b"\x11" + framed(b"KVSTART" + LARGE_MARKER + packed(b"x" * 1000)))
    write("answer_reader_fuzz", "cut_short", b"\x01" + le32(500) + ok)

    write("unpack_stream_fuzz", "text", packed(b"RESULTOK"))
    write("unpack_stream_fuzz", "repeated", packed(b"abc" * 2000))
    write("unpack_stream_fuzz", "large_marker", LARGE_MARKER + packed(b"0123456789" * 100))
    write("unpack_stream_fuzz", "cut_short", packed(b"some longer text " * 20)[:30])
    write("unpack_stream_fuzz", "stored", zlib.compress(b"stored block", 0))

    write("wire_decoding_fuzz", "container", b"\x00" + container([(b"A", b"xyz")]))
    write("wire_decoding_fuzz", "container_two", b"\x00" + container(
        [(b"OTHERHEAD", packed(string_list([b"_STREAM_ID=7"]))), (b"ORGSTREAM", packed(b"body"))]))
    write("wire_decoding_fuzz", "string_list", b"\x01" + string_list([b"NAME=value", b"", b"x"]))
    write("wire_decoding_fuzz", "string_list_empty", b"\x01" + string_list([]))
    write("wire_decoding_fuzz", "field", b"\x02_" + field(b"LOGINKEY") + b"_")
    write("wire_decoding_fuzz", "field_value", b"\x02_" + field("伺服器".encode("utf-8")) + b"_")

    def request(command, params, body=b""):
        lines = [b"_" + field(b"KV_OTHER_HEAD_KV") + b":_" + field(b"T") + b"_",
                 b"_" + field(b"LOGINKEY") + b":_" + field(b"pelkwarn") + b"_",
                 b"_" + field(b"CORVANELINKPOSTTYPE") + b":_" + field(b"KVPOST") + b"_",
                 b"_" + field(b"CORVNAECOMMAND") + b":_" + field(command) + b"_",
                 b"_" + field(b"_IF_RETURN_SEND_HEAD") + b":_" + field(b"T") + b"_"]
        entries = [(b"OTHERHEAD", packed(string_list(params)))]
        if body:
            entries.append((b"ORGSTREAM", packed(body)))
        return bytes([len(lines)]) + b"\n".join(lines) + b"\n" + container(entries)

    write("request_decoder_fuzz", "alive", request(b"TEST_SERVER_ALIVE", []))
    write("request_decoder_fuzz", "file_info",
          request(b"GET_SERVER_FILE_SIZE_TIME", [b"_FileName=Nimbara.exe"]))
    write("request_decoder_fuzz", "upload",
          request(b"UPLOAD_STREAM_TO_SERVER", [b"_STREAM_ID=1"], b"piece bytes"))

    write("server_config_fuzz", "packaged",
          b"# corvane-server settings\nroot = /srv/corvane\nlisten = 0.0.0.0:8080\n"
          b"no-uploads\nquiet = yes\nmax-body = 32M\n")
    write("server_config_fuzz", "quoted",
          b"log-file = \"/var/log/x y.log\"  # rotated\r\nlogin-key = 'a#\\'b'\n"
          b"trusted-proxy = 2001:db8::7\n")
    write("server_config_fuzz", "faults",
          b"\xef\xbb\xbfroot = /r\ncache = 12X\nlog-file = \"/tmp/x\n")
    write("server_config_fuzz", "binary", b"threads = 4\n\x7fELF\x02\x01\x00\xff\xfe\n")

    for i, text in enumerate(["127.0.0.1$80$1$", "srv.example$8080$2$C01$u1$pw$",
                              "h$1$*DiR*CSIDL_APPDATA$*Proxy*x$*$a$b$c$",
                              "h$1$*PROXY*$*DIR*/x$4$a$b$", "伺服器$80$1$公司$用戶$p$", "h$8o$2$"]):
        write("launch_params_fuzz", "string%d" % i, b"\x00" + utf16(text))
    begin = b"B" * 25
    end = b"E" * 23
    for i, area in enumerate([b"015127.0.0.1$80$1$", b"  003abc  ", b"-01xyz", b"x12abc"]):
        write("launch_params_fuzz", "block%d" % i, b"\x01" + begin + area.ljust(100, b"@") + end)

    time = 132000000000000000
    write("file_time_fuzz", "time", struct.pack("<Q", time) + utf16("4133093376|30733644"))
    write("file_time_fuzz", "signed", struct.pack("<Q", 1) + utf16("-1|+5"))
    write("file_time_fuzz", "answer", struct.pack("<Q", 2) +
          utf16('300000,4133093376|30733644,"a ""b"", c",x'))


if __name__ == "__main__":
    main()
