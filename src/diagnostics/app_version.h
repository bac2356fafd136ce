#pragma once

#include "platform/bundle.h"

#include <string>

// The bundle's CFBundleShortVersionString when it is a string of at least one
// character, else "unknown"; worked out once per run, safe from any thread.
const std::string& AppVersionString();

// The computation behind AppVersionString, for the main bundle.
void AppVersionStringOnce();

// The rule applied to one bundle.
std::string appVersionFromBundle(const platform::Bundle& bundle);
