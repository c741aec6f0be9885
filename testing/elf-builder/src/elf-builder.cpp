#include "qtest/elf-builder.h"
