// The direct copy between two SQL Servers, both scripted.
#include <gtest/gtest.h>
