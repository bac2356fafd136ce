// Mends of PAPPL 1.3.x defects, made by taking over framework functions (see
// framework_mends.cpp). Every executable that runs the printing system links that file's object.
#pragma once

#include <pappl/pappl.h>

// Logs one error line when a mend is not in effect (a framework function not found, or ours not
// the one the framework calls); the system then runs with the framework's own behaviour there.
void check_framework_mends(pappl_system_t* system);
