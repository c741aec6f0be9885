#include "ipu_package/application.h"

#include <gtest/gtest.h>
