#!/usr/bin/env python3
"""Writes the SQL of a MariaDB database of many small tables to standard output.

   many_tables.py DATABASE TABLES ROWS

TABLES tables (t0001, t0002, ...) of ROWS rows each: a primary key, every fourth table a second
index, text, a decimal and a time; what a restore spends per table (the tables' creation, their
move into place, their counting) rather than per row. 2000 tables of 200 rows make a dump of about
30 MB.
"""
import sys

db, tables, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = sys.stdout
out.write("CREATE DATABASE `%s`;\nUSE `%s`;\n" % (db, db))
for i in range(1, tables + 1):
    name = "t%04d" % i
    index = ", KEY %s_placed (placed)" % name if i % 4 == 0 else ""
    out.write("CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, note VARCHAR(120), "
              "amount DECIMAL(12,2), placed DATETIME%s) ENGINE=InnoDB;\n" % (name, index))
    out.write("INSERT INTO %s SELECT seq, CONCAT('item-', seq, '-%d'), REPEAT(MD5(seq + %d), 2), seq * 1.25, "
              "'2024-01-01' + INTERVAL (seq * %d) MINUTE FROM seq_1_to_%d;\n" % (name, i, i, i, rows))
