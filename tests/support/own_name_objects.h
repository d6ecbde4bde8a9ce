#pragma once
// A MariaDB database whose view, routines and trigger name the database itself, with a view whose
// definer account was dropped: what a restore or a copy of it must bring back working wherever it
// lands, without touching the source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace brenmoor::testing {

class OwnNameObjects {
 public:
  //! Makes the objects in `db` (which exists and is empty) and drops the definer's account.
  OwnNameObjects(const ServerParams& my, const std::string& db)
      : my_(my), db_(db), gone_("'brenmoor_t_gone_" + db.substr(db.size() - 6) + "'@'localhost'") {
    const std::string d = "`" + db + "`";
    for (const std::string& sql : std::vector<std::string>{
             "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40))", "CREATE TABLE log (msg VARCHAR(80))",
             "INSERT INTO t VALUES (1, '" + db + ".t'), (2, 'b')",
             "CREATE VIEW vq AS SELECT " + d + ".t.id, " + d + ".t.name FROM " + d + ".t",
             "CREATE PROCEDURE p() BEGIN INSERT INTO " + d + ".log VALUES ('p " + db + ".log'); SELECT COUNT(*) FROM " +
                 d + ".t; END",
             "CREATE FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM " + d + ".t)",
             "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO " + d +
                 ".log VALUES (CONCAT('ins ', NEW.id))",
             "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO INSERT INTO " + d + ".log VALUES ('ev " + db + ".log')",
             "CREATE USER " + gone_, "GRANT SELECT ON " + d + ".* TO " + gone_,
             "CREATE DEFINER=" + gone_ + " VIEW vg AS SELECT " + d + ".t.id FROM t", "DROP USER " + gone_})
      mysql_exec(my_, sql, db_);
  }
  ~OwnNameObjects() { mysql_exec(my_, "DROP USER IF EXISTS " + gone_); }
  OwnNameObjects(const OwnNameObjects&) = delete;
  OwnNameObjects& operator=(const OwnNameObjects&) = delete;

  //! Every object of the copy in `name` works there (the missing definer's view once the account is
  //! back), and a copy under another name leaves the source's rows alone. Changes rows of `name`.
  void expect_working(const std::string& name) const {
    auto q = [&](const std::string& sql) { return mysql_scalar(my_, sql, name); };
    const std::string source_log = mysql_scalar(my_, "SELECT COUNT(*) FROM log", db_);
    EXPECT_EQ(q("SELECT GROUP_CONCAT(id, name ORDER BY id) FROM vq"), "1" + db_ + ".t,2b");
    EXPECT_EQ(q("SELECT f()"), "2");
    mysql_exec(my_, "CALL p()", name);
    mysql_exec(my_, "INSERT INTO t VALUES (3, 'c')", name);
    EXPECT_EQ(q("SELECT GROUP_CONCAT(msg ORDER BY msg) FROM log"), "ins 3,p " + db_ + ".log");
    EXPECT_EQ(q("SELECT f()"), "3");
    // The event's body names the copy's own table, its qualifier as written where the name stayed.
    EXPECT_EQ(q("SELECT CONCAT(EVENT_DEFINITION LIKE '%INSERT INTO `" + name + "`.log VALUES (''ev " + db_ +
                ".log'')', LOCATE('`" + db_ + "`', EVENT_DEFINITION) > 0) FROM information_schema.EVENTS WHERE "
                "EVENT_SCHEMA = DATABASE()"),
              name == db_ ? "11" : "10");
    EXPECT_EQ(q("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'vg'"),
              gone_.substr(1, gone_.find('@') - 2) + "@localhost");
    // The view of the missing account refuses to run, as on the source, until the account is back.
    EXPECT_ANY_THROW(q("SELECT COUNT(*) FROM vg"));
    mysql_exec(my_, "CREATE USER " + gone_);
    mysql_exec(my_, "GRANT SELECT ON `" + name + "`.* TO " + gone_);
    EXPECT_EQ(q("SELECT GROUP_CONCAT(id ORDER BY id) FROM vg"), "1,2,3");
    mysql_exec(my_, "DROP USER " + gone_);
    if (name != db_) {
      EXPECT_EQ(mysql_scalar(my_, "SELECT COUNT(*) FROM log", db_), source_log) << "the source got the copy's rows";
      EXPECT_EQ(mysql_scalar(my_, "SELECT COUNT(*) FROM t", db_), "2");
    }
  }

 private:
  ServerParams my_;
  std::string db_, gone_;
};

}  // namespace brenmoor::testing
