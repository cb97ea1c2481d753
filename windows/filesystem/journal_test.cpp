#include "windows/filesystem/journal.h"
