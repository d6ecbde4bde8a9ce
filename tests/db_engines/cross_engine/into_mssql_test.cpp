// Copies into SQL Server: PostgreSQL and MySQL sources on the real servers, the target a scripted fake.
#include <gtest/gtest.h>
