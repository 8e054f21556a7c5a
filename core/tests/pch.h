#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
