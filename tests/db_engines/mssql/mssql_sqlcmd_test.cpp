// The script import through sqlcmd (a fake program on PATH) and the choice of road.
#include <gtest/gtest.h>
