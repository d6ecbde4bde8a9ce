#!/usr/bin/env python3
"""Writes the SQL of the mixed benchmark database to standard output.

   mixed_data.py SCALE

A shape unlike the shop database's four tables: 300 small tables (a primary key each, every third
one an index too), two wide tables of twenty text columns in ten scripts (a foreign key and a date
index each), a bytea table of random bytes (about a tenth of the dump, incompressible) and 20
million narrow rows with a second index. SCALE 1 gives a plain dump of about 1.1 GB; SCALE 0.1 one
of about 120 MB (the small tables keep a third of their rows below SCALE 0.3).
"""
import sys

scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0


def rows(n):
    return max(20, int(n * scale))


LANGS = ["'Zażółć gęślą jaźń, Łódź '", "'東京都渋谷区 神南一丁目 '", "'مرحبا بالعالم العربي '",
         "'Привет, как дела у вас '", "'Καλημέρα κόσμε ελληνικά '", "'שלום עולם עברית '",
         "'नमस्ते दुनिया हिंदी '", "'Straße Größe Übermaß '", "'café naïve résumé '", "'한국어 안녕하세요 '"]

out = ["SET client_min_messages = warning;"]
for i in range(1, 301):
    n = max(20, int((200 + (i * 37) % 3000) * max(scale, 0.3)))
    out.append(f"CREATE TABLE small_{i} (id int PRIMARY KEY, code text NOT NULL, qty int, price numeric(10,2), "
               "created timestamptz, note text);")
    out.append(f"INSERT INTO small_{i} SELECT g, md5(g::text || '{i}'), g % 97, (g * 1.37)::numeric(10,2), "
               "timestamptz '2026-01-01' - g * interval '1 minute', "
               f"CASE WHEN g % 5 = 0 THEN NULL ELSE 'zażółć gęślą jaźń ' || g END FROM generate_series(1, {n}) g;")
    if i % 3 == 0:
        out.append(f"CREATE INDEX ON small_{i} (code);")
for table, n in (("wide_docs", rows(330000)), ("wide_people", rows(250000))):
    cols = ", ".join(f"c{c} text" for c in range(20))
    exprs = ", ".join(f"{LANGS[c % len(LANGS)]} || substr(md5((g * {c + 7})::text), 1, {8 + c % 9})" for c in range(20))
    out.append(f"CREATE TABLE {table} (id bigint PRIMARY KEY, small_ref int REFERENCES small_1(id), "
               f"score double precision, flags boolean, born date, {cols});")
    out.append(f"INSERT INTO {table} SELECT g, 1 + g % 20, g * 0.001, g % 2 = 0, date '1950-01-01' + (g % 20000), "
               f"{exprs} FROM generate_series(1, {n}) g;")
    out.append(f"CREATE INDEX ON {table} (born);")
out.append("CREATE TABLE blobs (id int PRIMARY KEY, name text, data bytea NOT NULL);")
out.append("INSERT INTO blobs SELECT g, 'blob ' || g, (SELECT decode(string_agg(md5(random()::text || g || k), ''), "
           f"'hex') FROM generate_series(1, 128) k) FROM generate_series(1, {rows(30000)}) g;")
out.append("CREATE TABLE readings (id bigint PRIMARY KEY, sensor int NOT NULL, value int NOT NULL);")
out.append("INSERT INTO readings SELECT g, g % 5000, ((g::bigint * 7919) % 100000)::int "
           f"FROM generate_series(1, {rows(20000000)}) g;")
out.append("CREATE INDEX ON readings (sensor);")
print("\n".join(out))
