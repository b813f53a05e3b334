// Placeholder: filled by the area that implements it.
#pragma once
#include "../win32.h"
