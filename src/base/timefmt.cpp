#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

#include "base/localzone.h"

namespace orv {

using namespace std::chrono;

namespace {
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year, month, day, hour, minute, second, weekday;
};

Fields fields(const Time& t) {
  sys_seconds local = t.sec + seconds(t.offset);
  sys_days day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          static_cast<int>(weekday(day).c_encoding())};
}

std::string offsetText(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, a / 3600,
                (a / 60) % 60);
  return buf;
}
}  // namespace

bool Time::IsZero() const { return *this == ZeroTime(); }

Time Time::UTC() const {
  Time u = *this;
  u.offset = 0;
  u.zone = "UTC";
  return u;
}

sys_time<nanoseconds> Time::Instant() const {
  return time_point_cast<nanoseconds>(sec) + nanoseconds(nsec);
}

Time ZeroTime() {
  Time t;
  t.zone = "UTC";
  return t;
}

Time InUTC(sys_time<nanoseconds> t) {
  Time r;
  r.sec = floor<seconds>(t);
  r.nsec = static_cast<uint32_t>((t - r.sec).count());
  r.zone = "UTC";
  return r;
}

Time InLocal(sys_time<nanoseconds> t) {
  Time r = InUTC(t);
  LocalZoneAt(r.sec, r.offset, r.zone);
  return r;
}

Time Now() { return InLocal(time_point_cast<nanoseconds>(system_clock::now())); }

std::string FormatRFC3339(const Time& t, Frac frac) {
  Fields f = fields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  std::string out = buf;
  if (frac == Frac::Millis) {
    std::snprintf(buf, sizeof buf, ".%03u", t.nsec / 1000000);
    out += buf;
  } else if (frac == Frac::NanoTrimmed && t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", t.nsec);
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += t.offset == 0 ? std::string("Z") : offsetText(t.offset, true);
  return out;
}

std::string ZoneText(const Time& t) {
  return t.zone.empty() ? offsetText(t.offset, false) : t.zone;
}

std::string FormatRFC1123(const Time& t) {
  Fields f = fields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d ", kDays[f.weekday], f.day,
                kMonths[f.month - 1], f.year, f.hour, f.minute, f.second);
  return buf + ZoneText(t);
}

std::string FormatDateTimeZone(const Time& t) {
  Fields f = fields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d ", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return buf + ZoneText(t);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t p = 19;
  uint32_t nsec = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    uint32_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      nsec += static_cast<uint32_t>(s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  int offset = 0;
  std::string zone;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
    zone = "UTC";
  } else if (p + 6 == s.size() && (s[p] == '+' || s[p] == '-') && s[p + 3] == ':') {
    int oh, om;
    if (!num(p + 1, 2, oh) || !num(p + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    if (offset == 0) zone = "UTC";
  } else {
    return std::nullopt;
  }
  Time t;
  t.sec = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  t.nsec = nsec;
  t.offset = offset;
  t.zone = zone;
  return t;
}

}  // namespace orv
