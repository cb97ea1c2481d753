#include "windows/filesystem/acl.h"
