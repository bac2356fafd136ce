// The attributes of a request that the framework reads without looking at their form first.
#pragma once

#include <pappl/pappl.h>

#include <string>

struct unacceptable_attribute {
  ipp_attribute_t* attribute = nullptr;  // the request's top-level attribute; none when all are acceptable
  std::string reason;
};

// The first attribute of the request that the framework would read in a form it cannot take: a
// job template of Print-Job, Validate-Job, Create-Job or Send-Document, or a queue setting of
// Create-Printer or Set-Printer-Attributes, given twice, or with a value tag, a number of values,
// a value or (for collections) a member the framework does not expect. PAPPL 1.3.1 reads such
// values as they come when it makes the job's print options or the queue's defaults: a
// "media-col" whose "media-size" is a keyword or whose "media-source" is an integer reads through
// a null pointer, more than 16 "media-col-ready" values write past its table, and an
// "orientation-requested" out of range reads past one. It checks only the first of two same-named
// attributes, but keeps the job group's, and checks nothing of a Send-Document.
unacceptable_attribute find_unacceptable_attribute(ipp_t* request);
