// Copies out of SQL Server: a scripted catalogue as the source, the real PostgreSQL and MariaDB as targets.
#include <gtest/gtest.h>
