#pragma once

// True when one of the arguments after the program name is exactly "--hidden"
// (byte-wise, case-sensitive, the whole argument). The program name is never compared.
bool argumentsRequestHidden(int argc, const char* const* argv);
