#pragma once
#include "memory/internal/pool.h"
