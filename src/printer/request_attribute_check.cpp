/*
 * Checks a request's attributes against fixed rule tables and reports the first one the framework
 * could not take as it stands. rules_for picks the job table or the queue table by operation.
 * find_unacceptable_attribute walks every top-level attribute, matches it to a rule by
 * case-insensitive name with rule_for, rejects a second one of the same name, and hands it to
 * check_attribute. check_attribute tests the value tag, the value count and each value, and goes
 * into collections through check_members, which applies the same duplicate test to members and
 * also reports required members that are missing.
 */
#include "printer/request_attribute_check.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

// The value forms a rule can demand; tag_fits says which IPP value tags each one accepts, and
// syntax_name gives the word used for it in reasons.
enum class syntax {
  integer,
  enumeration,
  boolean,
  keyword,
  keyword_or_name,
  name,
  text,
  uri,
  mime_type,
  date_time,
  resolution,
  range,
  octet_string,
  collection,
};

// How one attribute (or collection member) must look. Attributes and members that no rule names
// are left alone: the framework does not read them.
struct rule {
  // Compared without regard to case by rule_for, so "Copies" meets the "copies" rule.
  const char* name;
  syntax form;
  // check_attribute takes from 1 to max_values values, so an attribute with zero values always
  // fails.
  int max_values = 1;
  int min = INT_MIN;  // integers and enums; the lower bound of a range
  int max = INT_MAX;
  std::span<const char* const> keywords = {};  // when given, the only values taken
  std::span<const rule> members = {};          // a collection's members
  bool required = false;                       // a member each value of its collection must have
  bool (*known)(const char*) = nullptr;        // further check of a string value
};

// The keywords the framework maps to its own values; any other maps to none, which it then hands
// on as a null string.
const char* const kColorModes[] = {"auto", "auto-monochrome", "bi-level", "color", "monochrome", "process-monochrome"};
const char* const kContentOptimize[] = {"auto", "graphic", "photo", "text", "text-and-graphic"};
const char* const kScalings[] = {"auto", "auto-fit", "fill", "fit", "none"};
const char* const kSides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
const char* const kMediaTracking[] = {"continuous", "gap", "mark", "web"};

// The framework looks a size name up in the PWG media table and uses the entry unchecked.
bool known_media_size(const char* name) { return pwgMediaForPWG(name) != nullptr; }

// The limit for media-ready and media-col-ready, so a count above PAPPL_MAX_SOURCE is turned down
// here with a "values where at most ... are expected" reason.
constexpr int kMaxSources = PAPPL_MAX_SOURCE;  // the framework's table of ready media
// With INT_MAX, the count test can only fail on the low side, when an attribute has no values.
constexpr int kManyValues = INT_MAX;

// Both dimensions are required: a media-size that lacks either is reported as "member ...
// missing", and min 1 turns down zero or negative sizes.
const rule kMediaSizeMembers[] = {
    {.name = "x-dimension", .form = syntax::integer, .min = 1, .required = true},
    {.name = "y-dimension", .form = syntax::integer, .min = 1, .required = true},
};

// No member here is required, so an empty media-col passes; media-size-name must also be a name
// the PWG media table knows.
const rule kMediaColMembers[] = {
    {.name = "media-size", .form = syntax::collection, .members = kMediaSizeMembers},
    {.name = "media-size-name", .form = syntax::keyword_or_name, .known = known_media_size},
    {.name = "media-bottom-margin", .form = syntax::integer, .min = 0},
    {.name = "media-left-margin", .form = syntax::integer, .min = 0},
    {.name = "media-right-margin", .form = syntax::integer, .min = 0},
    {.name = "media-top-margin", .form = syntax::integer, .min = 0},
    {.name = "media-left-offset", .form = syntax::integer},
    {.name = "media-top-offset", .form = syntax::integer},
    {.name = "media-source", .form = syntax::keyword_or_name},
    {.name = "media-type", .form = syntax::keyword_or_name},
    {.name = "media-tracking", .form = syntax::keyword, .keywords = kMediaTracking},
};

const rule kFinishingsColMembers[] = {
    {.name = "finishing-template", .form = syntax::keyword_or_name},
};

// Only the form of each member is checked: client-type takes any enum value and the strings take
// any content.
const rule kClientInfoMembers[] = {
    {.name = "client-name", .form = syntax::name},
    {.name = "client-patches", .form = syntax::text},
    {.name = "client-string-version", .form = syntax::text},
    {.name = "client-type", .form = syntax::enumeration},
    {.name = "client-version", .form = syntax::octet_string},
};

// What the job-creating requests carry and the framework reads, into the job or its print options.
const rule kJobRules[] = {
    {.name = "copies", .form = syntax::integer, .min = 1},
    {.name = "finishings", .form = syntax::enumeration, .max_values = kManyValues},
    {.name = "finishings-col", .form = syntax::collection, .max_values = kManyValues, .members = kFinishingsColMembers},
    {.name = "media", .form = syntax::keyword_or_name},
    {.name = "media-col", .form = syntax::collection, .members = kMediaColMembers},
    {.name = "orientation-requested", .form = syntax::enumeration, .min = IPP_ORIENT_PORTRAIT, .max = IPP_ORIENT_NONE},
    {.name = "output-bin", .form = syntax::keyword_or_name},
    {.name = "page-ranges", .form = syntax::range, .max_values = kManyValues, .min = 1},
    {.name = "print-color-mode", .form = syntax::keyword, .keywords = kColorModes},
    {.name = "print-content-optimize", .form = syntax::keyword, .keywords = kContentOptimize},
    {.name = "print-darkness", .form = syntax::integer, .min = -100, .max = 100},
    {.name = "print-quality", .form = syntax::enumeration, .min = IPP_QUALITY_DRAFT, .max = IPP_QUALITY_HIGH},
    {.name = "print-scaling", .form = syntax::keyword, .keywords = kScalings},
    {.name = "print-speed", .form = syntax::integer},
    {.name = "printer-resolution", .form = syntax::resolution},
    {.name = "sides", .form = syntax::keyword, .keywords = kSides},
    {.name = "job-hold-until", .form = syntax::keyword_or_name},
    {.name = "job-hold-until-time", .form = syntax::date_time},
    {.name = "job-impressions", .form = syntax::integer, .min = 0},
    {.name = "job-name", .form = syntax::name},
    {.name = "job-priority", .form = syntax::integer, .min = 1, .max = 100},
    {.name = "job-sheets", .form = syntax::keyword_or_name},
    {.name = "multiple-document-handling", .form = syntax::keyword},
    {.name = "ipp-attribute-fidelity", .form = syntax::boolean},
    {.name = "document-format", .form = syntax::mime_type},
    {.name = "document-name", .form = syntax::name},
    {.name = "client-info", .form = syntax::collection, .max_values = kManyValues, .members = kClientInfoMembers},
};

// The queue settings of Create-Printer and Set-Printer-Attributes that the framework reads, even
// after it found them in the wrong form.
const rule kPrinterRules[] = {
    {.name = "media-col-default", .form = syntax::collection, .members = kMediaColMembers},
    {.name = "media-col-ready", .form = syntax::collection, .max_values = kMaxSources, .members = kMediaColMembers},
    {.name = "media-default", .form = syntax::keyword},
    {.name = "media-ready", .form = syntax::keyword, .max_values = kMaxSources},
    {.name = "orientation-requested-default", .form = syntax::enumeration, .min = IPP_ORIENT_PORTRAIT,
     .max = IPP_ORIENT_NONE},
    {.name = "print-color-mode-default", .form = syntax::keyword, .keywords = kColorModes},
    {.name = "print-content-optimize-default", .form = syntax::keyword, .keywords = kContentOptimize},
    {.name = "print-darkness-default", .form = syntax::integer},
    {.name = "print-quality-default", .form = syntax::enumeration, .min = IPP_QUALITY_DRAFT, .max = IPP_QUALITY_HIGH},
    {.name = "print-scaling-default", .form = syntax::keyword, .keywords = kScalings},
    {.name = "print-speed-default", .form = syntax::integer},
    {.name = "printer-contact-col", .form = syntax::collection},
    {.name = "printer-darkness-configured", .form = syntax::integer},
    {.name = "printer-geo-location", .form = syntax::uri},
    {.name = "printer-location", .form = syntax::text},
    {.name = "printer-organization", .form = syntax::text},
    {.name = "printer-organizational-unit", .form = syntax::text},
    {.name = "printer-resolution-default", .form = syntax::resolution},
    {.name = "printer-wifi-password", .form = syntax::octet_string},
    {.name = "printer-wifi-ssid", .form = syntax::name},
    {.name = "label-mode-configured", .form = syntax::keyword},
    {.name = "label-tear-off-configured", .form = syntax::integer},
    {.name = "identify-actions-default", .form = syntax::keyword, .max_values = kManyValues},
};

// Used only to build reason text; "?" covers a value outside the enumerators.
const char* syntax_name(syntax s) {
  switch (s) {
    case syntax::integer: return "integer";
    case syntax::enumeration: return "enum";
    case syntax::boolean: return "boolean";
    case syntax::keyword: return "keyword";
    case syntax::keyword_or_name: return "keyword or name";
    case syntax::name: return "name";
    case syntax::text: return "text";
    case syntax::uri: return "uri";
    case syntax::mime_type: return "mimeMediaType";
    case syntax::date_time: return "dateTime";
    case syntax::resolution: return "resolution";
    case syntax::range: return "rangeOfInteger";
    case syntax::octet_string: return "octetString";
    case syntax::collection: return "collection";
  }
  return "?";
}

// Name forms accept both the plain and the with-language tag, so a name sent with a language still
// fits keyword_or_name; an integer given for "media" fails here.
bool tag_fits(syntax s, ipp_tag_t tag) {
  switch (s) {
    case syntax::integer: return tag == IPP_TAG_INTEGER;
    case syntax::enumeration: return tag == IPP_TAG_ENUM;
    case syntax::boolean: return tag == IPP_TAG_BOOLEAN;
    case syntax::keyword: return tag == IPP_TAG_KEYWORD;
    case syntax::keyword_or_name: return tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG;
    case syntax::name: return tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG;
    case syntax::text: return tag == IPP_TAG_TEXT || tag == IPP_TAG_TEXTLANG;
    case syntax::uri: return tag == IPP_TAG_URI;
    case syntax::mime_type: return tag == IPP_TAG_MIMETYPE;
    case syntax::date_time: return tag == IPP_TAG_DATE;
    case syntax::resolution: return tag == IPP_TAG_RESOLUTION;
    case syntax::range: return tag == IPP_TAG_RANGE;
    case syntax::octet_string: return tag == IPP_TAG_STRING;
    case syntax::collection: return tag == IPP_TAG_BEGIN_COLLECTION;
  }
  return false;
}

// The forms whose values check_attribute reads as strings, so keyword lists and the known test
// apply only to them; boolean, dateTime and octetString values get no check past their tag and
// count.
bool is_string(syntax s) {
  return s == syntax::keyword || s == syntax::keyword_or_name || s == syntax::name || s == syntax::text ||
         s == syntax::uri || s == syntax::mime_type;
}

// Declared ahead because check_attribute and check_members call each other for nested collections.
std::optional<std::string> check_members(ipp_t* collection, std::span<const rule> rules);

// Why the attribute does not fit the rule, or nothing when it does.
std::optional<std::string> check_attribute(ipp_attribute_t* a, const rule& r) {
  // The tag is tested before any value is read, so every getter below reads the kind of value it
  // expects.
  const ipp_tag_t tag = ippGetValueTag(a);
  if (!tag_fits(r.form, tag))
    return std::string("value tag ") + ippTagString(tag) + " where " + syntax_name(r.form) + " is expected";
  const int count = ippGetCount(a);
  // For example, two "copies" values give "2 values where one is expected", while three page
  // ranges pass under kManyValues.
  if (count < 1 || count > r.max_values)
    return std::to_string(count) + " values where " + (r.max_values == 1 ? std::string("one is") :
                                                       "at most " + std::to_string(r.max_values) + " are") +
           " expected";
  for (int i = 0; i < count; i++) {
    // Values are numbered from 1 in the reason only when there are several, so a single value's
    // reason has no prefix.
    const std::string which = count > 1 ? "value " + std::to_string(i + 1) + ": " : "";
    if (r.form == syntax::integer || r.form == syntax::enumeration) {
      const int v = ippGetInteger(a, i);
      // Example: orientation-requested 8 against IPP_ORIENT_PORTRAIT (3) to IPP_ORIENT_NONE (7)
      // gives "8 is out of range (3 to 7)".
      if (v < r.min || v > r.max)
        return which + std::to_string(v) + " is out of range (" + std::to_string(r.min) + " to " +
               std::to_string(r.max) + ")";
    } else if (r.form == syntax::range) {
      int upper = 0;
      const int lower = ippGetRange(a, i, &upper);
      // Only the lower bound uses min; the upper end just has to be at least the lower, so with
      // min 1, "1-1" passes while "0-4" and "5-3" fail.
      if (lower < r.min || upper < lower)
        return which + "range " + std::to_string(lower) + "-" + std::to_string(upper) + " is not taken";
    } else if (r.form == syntax::resolution) {
      int y = 0;
      ipp_res_t units = IPP_RES_PER_INCH;
      const int x = ippGetResolution(a, i, &y, &units);
      // Both axes must be positive and the units must be one of the two IPP resolution units.
      if (x <= 0 || y <= 0 || (units != IPP_RES_PER_INCH && units != IPP_RES_PER_CM))
        return which + "resolution is not taken";
    } else if (is_string(r.form)) {
      const char* s = ippGetString(a, i, nullptr);
      if (!s) return which + "no string";
      if (!r.keywords.empty()) {
        bool listed = false;
        // Keywords match exactly and with case, unlike attribute names, so "Color" for
        // print-color-mode is turned down.
        for (const char* k : r.keywords) listed = listed || !strcmp(k, s);
        if (!listed) return which + "\"" + s + "\" is not a value this attribute takes";
      }
      if (r.known && !r.known(s)) return which + "\"" + s + "\" is not known";
    } else if (r.form == syntax::collection && !r.members.empty()) {
      // Member reasons nest under the value prefix, e.g. a media-col whose media-size is a keyword
      // yields "member "media-size": value tag ... where collection is expected".
      if (auto why = check_members(ippGetCollection(a, i), r.members)) return which + *why;
    }
  }
  return std::nullopt;
}

// The rule whose name the attribute has (names compare as the framework's look-ups do, without
// regard to case), or none.
const rule* rule_for(ipp_attribute_t* a, std::span<const rule> rules) {
  const char* name = ippGetName(a);
  // An attribute without a name (the separator between groups) matches no rule and is skipped.
  if (!name) return nullptr;
  for (const rule& r : rules)
    if (!strcasecmp(name, r.name)) return &r;
  return nullptr;
}

std::optional<std::string> check_members(ipp_t* collection, std::span<const rule> rules) {
  // A collection value that yields no collection is reported instead of being walked.
  if (!collection) return "no collection";
  // Indexed by each rule's position in its table, found by subtracting pointers, so a repeated
  // member is caught whatever case its name uses.
  std::vector<bool> seen(rules.size());
  for (ipp_attribute_t* m = ippFirstAttribute(collection); m; m = ippNextAttribute(collection)) {
    const rule* r = rule_for(m, rules);
    // Members no rule names are left as they are, like top-level attributes.
    if (!r) continue;
    const std::string member = std::string("member \"") + r->name + "\"";
    if (seen[static_cast<size_t>(r - rules.data())]) return member + " given twice";
    seen[static_cast<size_t>(r - rules.data())] = true;
    if (auto why = check_attribute(m, *r)) return member + ": " + *why;
  }
  // Required members are tested only after the whole collection has been read, so their order does
  // not matter.
  for (size_t i = 0; i < rules.size(); i++)
    if (rules[i].required && !seen[i]) return std::string("member \"") + rules[i].name + "\" missing";
  return std::nullopt;
}

// Any other operation gets an empty table, which makes find_unacceptable_attribute accept the
// request unchecked.
std::span<const rule> rules_for(ipp_op_t op) {
  switch (op) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
      return kJobRules;
    case IPP_OP_CREATE_PRINTER:
    case IPP_OP_SET_PRINTER_ATTRIBUTES:
      return kPrinterRules;
    default:
      return {};
  }
}

}  // namespace

unacceptable_attribute find_unacceptable_attribute(ipp_t* request) {
  const std::span<const rule> rules = rules_for(ippGetOperation(request));
  // The default result has a null attribute and an empty reason, which means every attribute is
  // acceptable.
  if (rules.empty()) return {};
  // Attributes are looked at in every group: the framework checks the first it finds of a name,
  // wherever it is, and keeps those of the job group.
  std::vector<bool> seen(rules.size());
  // A single walk over all groups, so the same name in the operation and job groups counts as
  // "given twice" even when each copy is well formed.
  for (ipp_attribute_t* a = ippFirstAttribute(request); a; a = ippNextAttribute(request)) {
    const rule* r = rule_for(a, rules);
    if (!r) continue;
    // Each rule's own seen flag, as in check_members; the first attribute to break a rule ends the
    // walk.
    const size_t at = static_cast<size_t>(r - rules.data());
    if (seen[at]) return {a, "given twice"};
    seen[at] = true;
    if (auto why = check_attribute(a, *r)) return {a, *why};
  }
  return {};
}
