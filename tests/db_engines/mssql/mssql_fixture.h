#pragma once
// An adapter wired to the scripted ODBC fake and a clock that moves only when the test says so.
#include <memory>

#include "db_engines/mssql/mssql.h"
#include "db_engines/odbc/fake_odbc.h"

namespace brenmoor::testing {

inline db_engines::Credentials mssql_creds() {
  db_engines::Credentials c;
  c.host = "db1";
  c.port = 1433;
  c.username = "panel";
  c.password = "s3cret";
  c.engine = "mssql";
  return c;
}

struct MssqlFake {
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  db_engines::MssqlAdapter adapter(db_engines::Credentials c = mssql_creds()) const {
    auto s = server;
    auto k = clock;
    db_engines::MssqlAdapter::Runtime rt;
    rt.driver_manager = [s] { return s->manager(); };
    rt.now = [k] { return k->t; };
    rt.sleep = [k](double d) {
      k->sleeps.push_back(d);
      k->t += d;
    };
    return db_engines::MssqlAdapter(std::move(c), rt);
  }
};

//! The connect line the fake logs for the default credentials to master.
inline std::string master_connect(int login_timeout = 5) {
  return "connect DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};PWD={s3cret};"
         "DATABASE={master};Encrypt=yes; " +
         std::to_string(login_timeout);
}

}  // namespace brenmoor::testing
