#!/usr/bin/python3
"""Independent reader/writer of the .kvz layout for the archive tests (AES-GCM from
python3-cryptography, XZ from the xz program).

  kvz_reference.py read  ARCHIVE KEYHEX OUT      writes the decoded SQL to OUT, prints flags
  kvz_reference.py write SQL KEYHEX OUT [RECORD] XZ-compresses SQL with xz and seals it; with
                                                 RECORD, chunked records of RECORD payload bytes
  kvz_reference.py seal PAYLOAD KEYHEX OUT FLAGS [RECORD]  seals raw payload bytes as they are
"""
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def read(archive, key, out):
    data = open(archive, "rb").read()
    assert data[:4] == b"KVZA", "magic"
    flags = data[5]
    gcm = AESGCM(key)
    if flags & 4:
        pos, payload = 6, bytearray()
        while pos < len(data):
            (length,) = struct.unpack(">I", data[pos:pos + 4])
            nonce = data[pos + 4:pos + 16]
            payload += gcm.decrypt(nonce, data[pos + 16:pos + 16 + length], None)
            pos += 16 + length
        assert pos == len(data), "trailing bytes"
    else:
        payload = gcm.decrypt(data[6:18], data[18:], None)
    if flags & 1 and flags & 2:
        sql = subprocess.run(["xz", "-dc"], input=bytes(payload),
                             stdout=subprocess.PIPE, check=True).stdout
    else:
        sql = bytes(payload)
    open(out, "wb").write(sql)
    print(flags)


def write(sql_path, key, out, record=None):
    payload = subprocess.run(["xz", "-c", "-T1", "-1", sql_path], stdout=subprocess.PIPE, check=True).stdout
    seal(payload, key, out, 3 if record is None else 7, record)


def seal(payload, key, out, flags, record=None):
    gcm = AESGCM(key)
    with open(out, "wb") as f:
        if not flags & 4:
            nonce = os.urandom(12)
            f.write(b"KVZA\x01" + bytes([flags]) + nonce + gcm.encrypt(nonce, payload, None))
        else:
            record = record or (1 << 30)
            f.write(b"KVZA\x01" + bytes([flags]))
            for i in range(0, len(payload), record):
                nonce = os.urandom(12)
                sealed = gcm.encrypt(nonce, payload[i:i + record], None)
                f.write(struct.pack(">I", len(sealed)) + nonce + sealed)


if __name__ == "__main__":
    mode, a, keyhex, out = sys.argv[1:5]
    key = bytes.fromhex(keyhex)
    if mode == "read":
        read(a, key, out)
    elif mode == "seal":
        seal(open(a, "rb").read(), key, out, int(sys.argv[5]), int(sys.argv[6]) if len(sys.argv) > 6 else None)
    else:
        write(a, key, out, int(sys.argv[5]) if len(sys.argv) > 5 else None)
