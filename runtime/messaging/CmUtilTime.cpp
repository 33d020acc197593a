/*
 * Turns the event loop's stored time into local dates and times, checks and compares date and time
 * text, and maps the host's configured zone to a row of a fixed zone table. Zone work has an
 * order: cmUtilInitTimeZoneTable fills the table, cmUtilGetTimeZoneIdx finds the host's row and
 * stores it in g_TimeZoneIdx, and cmUtilGetRelativeTime turns a row into minutes from GMT. The
 * comparisons rebuild today's date or time as a decimal number and compare it with the caller's.
 * The formatters pick a printf layout by style, and cmUtilFmtTime picks the formatter by kind.
 * Shared state is the zone table, the row index and the month lengths, all plain globals without a
 * lock here.
 */
#include "messaging/CmUtilTime.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "log/ULogPeerText.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "world/SkWorld.h"

// Starts zero-filled, so its strings are empty until cmUtilInitTimeZoneTable runs. Before that,
// cmUtilGetTimeZoneIdx finds no match and cmUtilGetRelativeTime returns 0 with a warning.
CmTimeZone g_TimeZoneTable[kCmTimeZoneRows];
// Row of the host's zone, counted from 0. It changes only on a match in cmUtilGetTimeZoneIdx
// within this code, so after a failed lookup it keeps its earlier value; at the start that is row
// 0, Pacific/Midway, which looks the same as a real match on that row.
int g_TimeZoneIdx = 0;
// Days per month, January at index 0. The February entry is not constant: cmUtilIsDate overwrites
// it with 28 or 29 for the year it is checking, so between calls it reflects the last year that
// got that far.
int cmUtilMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

// Source row for g_TimeZoneTable. A row's position is its identity, because g_TimeZoneIdx and the
// argument of cmUtilGetRelativeTime are positions; inserting a row shifts the ones after it. The
// list must also hold exactly kCmTimeZoneRows entries: with a larger constant the tail would be
// null pointers, which the copy in cmUtilInitTimeZoneTable would pass to %s. Offsets must keep the
// form sign, two digits, colon, two digits.
struct ZoneRow {
  const char* standardTime;
  const char* timeZone;
};

// The zones in table order, grouped by their standard offset.
const ZoneRow kZoneRows[kCmTimeZoneRows] = {
    // -11:00, from row 0
    {"-11:00", "Pacific/Midway"},
    {"-11:00", "Pacific/Niue"},
    {"-11:00", "Pacific/Pago_Pago"},
    // -10:00, from row 3
    {"-10:00", "America/Adak"},
    {"-10:00", "Pacific/Tahiti"},
    {"-10:00", "Pacific/Rarotonga"},
    {"-10:00", "Pacific/Honolulu"},
    {"-10:00", "Pacific/Johnston"},
    // -09:30, from row 8
    {"-09:30", "Pacific/Marquesas"},
    // -09:00, from row 9
    {"-09:00", "America/Juneau"},
    {"-09:00", "America/Nome"},
    {"-09:00", "America/Yakutat"},
    {"-09:00", "Pacific/Gambier"},
    {"-09:00", "America/Anchorage"},
    // -08:00, from row 14
    {"-08:00", "America/Santa_Isabel"},
    {"-08:00", "America/Los_Angeles"},
    {"-08:00", "America/Tijuana"},
    {"-08:00", "America/Whitehorse"},
    {"-08:00", "America/Vancouver"},
    {"-08:00", "America/Dawson"},
    {"-08:00", "Pacific/Pitcairn"},
    // -07:00, from row 21
    {"-07:00", "America/Shiprock"},
    {"-07:00", "America/Phoenix"},
    {"-07:00", "America/Inuvik"},
    {"-07:00", "America/Hermosillo"},
    {"-07:00", "America/Chihuahua"},
    {"-07:00", "America/Boise"},
    {"-07:00", "America/Ojinaga"},
    {"-07:00", "America/Mazatlan"},
    {"-07:00", "America/Edmonton"},
    {"-07:00", "America/Cambridge_Bay"},
    {"-07:00", "America/Denver"},
    {"-07:00", "America/Yellowknife"},
    {"-07:00", "America/Dawson_Creek"},
    // -06:00, from row 34
    {"-06:00", "America/Rainy_River"},
    {"-06:00", "America/Regina"},
    {"-06:00", "America/Swift_Current"},
    {"-06:00", "America/Matamoros"},
    {"-06:00", "America/Felipe_Carrillo"},
    {"-06:00", "America/Monterrey"},
    {"-06:00", "America/Managua"},
    {"-06:00", "America/Mexico_City"},
    {"-06:00", "America/Cancun"},
    {"-06:00", "America/Chicago"},
    {"-06:00", "America/Merida"},
    {"-06:00", "America/Menominee"},
    {"-06:00", "America/Indiana/Knox"},
    {"-06:00", "America/Winnipeg"},
    {"-06:00", "America/Rankin_Inlet"},
    {"-06:00", "America/Belize"},
    {"-06:00", "Pacific/Easter"},
    {"-06:00", "America/Costa_Rica"},
    {"-06:00", "Pacific/Galapagos"},
    {"-06:00", "America/Guatemala"},
    {"-06:00", "America/Tegucigalpa"},
    {"-06:00", "America/El_Salvador"},
    {"-06:00", "America/Indiana/Tell_City"},
    {"-06:00", "America/North_Dakota/New_Salem"},
    {"-06:00", "America/North_Dakota/Center"},
    // -05:00, from row 59
    {"-05:00", "America/Indiana/Vincennes"},
    {"-05:00", "America/Indiana/Marengo"},
    {"-05:00", "America/Indiana/Petersburg"},
    {"-05:00", "America/Indiana/Winamac"},
    {"-05:00", "America/Grand_Turk"},
    {"-05:00", "America/Nassau"},
    {"-05:00", "America/Havana"},
    {"-05:00", "America/Guayaquil"},
    {"-05:00", "America/Bogota"},
    {"-05:00", "America/Port-au-Prince"},
    {"-05:00", "America/Jamaica"},
    {"-05:00", "America/Indiana/Indianapolis"},
    {"-05:00", "America/Kentucky/Louisville"},
    {"-05:00", "America/Cayman"},
    {"-05:00", "America/New_York"},
    {"-05:00", "America/Detroit"},
    {"-05:00", "America/Indiana/Vevay"},
    {"-05:00", "America/Kentucky/Monticello"},
    {"-05:00", "America/Lima"},
    {"-05:00", "America/Panama"},
    {"-05:00", "America/Resolute"},
    {"-05:00", "America/Atikokan"},
    {"-05:00", "America/Montreal"},
    {"-05:00", "America/Toronto"},
    {"-05:00", "America/Nipigon"},
    {"-05:00", "America/Thunder_Bay"},
    {"-05:00", "America/Pangnirtung"},
    {"-05:00", "America/Iqaluit"},
    // -04:30, from row 87
    {"-04:30", "America/Caracas"},
    // -03:00, from row 88
    {"-03:00", "Atlantic/Stanley"},
    // -04:00, from row 89
    {"-04:00", "America/St_Thomas"},
    {"-04:00", "America/Anguilla"},
    {"-04:00", "America/Manaus"},
    {"-04:00", "America/Boa_Vista"},
    {"-04:00", "America/Porto_Velho"},
    {"-04:00", "America/Cuiaba"},
    {"-04:00", "America/Campo_Grande"},
    {"-04:00", "America/La_Paz"},
    {"-04:00", "Atlantic/Bermuda"},
    {"-04:00", "America/St_Barthelemy"},
    {"-04:00", "America/Blanc-Sablon"},
    {"-04:00", "America/Goose_Bay"},
    {"-04:00", "America/Moncton"},
    {"-04:00", "America/Glace_Bay"},
    {"-04:00", "America/Halifax"},
    {"-04:00", "America/Eirunepe"},
    {"-04:00", "America/Rio_Branco"},
    {"-04:00", "America/Asuncion"},
    {"-04:00", "America/Puerto_Rico"},
    {"-04:00", "America/St_Lucia"},
    {"-04:00", "America/St_Kitts"},
    {"-04:00", "America/Marigot"},
    {"-04:00", "America/Montserrat"},
    {"-04:00", "America/Martinique"},
    {"-04:00", "America/Port_of_Spain"},
    {"-04:00", "America/St_Vincent"},
    {"-04:00", "Antarctica/Palmer"},
    {"-04:00", "America/Antigua"},
    {"-04:00", "America/Aruba"},
    {"-04:00", "America/Barbados"},
    {"-04:00", "America/Santo_Domingo"},
    {"-04:00", "America/Dominica"},
    {"-04:00", "America/Santiago"},
    {"-04:00", "America/Guadeloupe"},
    {"-04:00", "America/Thule"},
    {"-04:00", "America/Grenada"},
    {"-04:00", "America/Guyana"},
    {"-04:00", "America/Tortola"},
    {"-04:00", "America/Curacao"},
    // -03:30, from row 128
    {"-03:30", "America/St_Johns"},
    // -03:00, from row 129
    {"-03:00", "America/Cayenne"},
    {"-03:00", "America/Godthab"},
    {"-03:00", "America/Argentina/San_Juan"},
    {"-03:00", "America/Argentina/Mendoza"},
    {"-03:00", "America/Argentina/La_Rioja"},
    {"-03:00", "America/Argentina/Ushuaia"},
    {"-03:00", "America/Argentina/Rio_Gallegos"},
    {"-03:00", "America/Argentina/San_Luis"},
    {"-03:00", "Antarctica/Rothera"},
    {"-03:00", "America/Argentina/Buenos_Aires"},
    {"-03:00", "America/Argentina/Cordoba"},
    {"-03:00", "America/Miquelon"},
    {"-03:00", "America/Argentina/Tucuman"},
    {"-03:00", "America/Argentina/Jujuy"},
    {"-03:00", "America/Argentina/Salta"},
    {"-03:00", "America/Santarem"},
    {"-03:00", "America/Sao_Paulo"},
    {"-03:00", "America/Argentina/Catamarca"},
    {"-03:00", "America/Fortaleza"},
    {"-03:00", "America/Recife"},
    {"-03:00", "America/Belem"},
    {"-03:00", "America/Maceio"},
    {"-03:00", "America/Araguaina"},
    {"-03:00", "America/Bahia"},
    {"-03:00", "America/Montevideo"},
    {"-03:00", "America/Paramaribo"},
    // -02:00, from row 155
    {"-02:00", "America/Noronha"},
    {"-02:00", "Atlantic/South_Georgia"},
    // -01:00, from row 157
    {"-01:00", "America/Scoresbysund"},
    {"-01:00", "Atlantic/Azores"},
    {"-01:00", "Atlantic/Cape_Verde"},
    // +00:00, from row 160
    {"+00:00", "Africa/Lome"},
    {"+00:00", "Africa/Sao_Tome"},
    {"+00:00", "Africa/Dakar"},
    {"+00:00", "Europe/Lisbon"},
    {"+00:00", "Atlantic/Madeira"},
    {"+00:00", "Africa/Nouakchott"},
    {"+00:00", "Africa/Casablanca"},
    {"+00:00", "Africa/Bamako"},
    {"+00:00", "Africa/Monrovia"},
    {"+00:00", "Europe/Guernsey"},
    {"+00:00", "Atlantic/Faroe"},
    {"+00:00", "Europe/London"},
    {"+00:00", "Africa/Bissau"},
    {"+00:00", "America/Danmarkshavn"},
    {"+00:00", "Africa/Banjul"},
    {"+00:00", "Africa/Accra"},
    {"+00:00", "Europe/Isle_of_Man"},
    {"+00:00", "Europe/Dublin"},
    {"+00:00", "Atlantic/Reykjavik"},
    {"+00:00", "Europe/Jersey"},
    {"+00:00", "Atlantic/St_Helena"},
    {"+00:00", "Africa/Freetown"},
    {"+00:00", "Antarctica/Vostok"},
    {"+00:00", "Africa/Ouagadougou"},
    {"+00:00", "Atlantic/Canary"},
    {"+00:00", "Africa/El_Aaiun"},
    {"+00:00", "Africa/Abidjan"},
    {"+00:00", "Africa/Conakry"},
    // +01:00, from row 188
    {"+01:00", "Europe/Belgrade"},
    {"+01:00", "Europe/Warsaw"},
    {"+01:00", "Africa/Windhoek"},
    {"+01:00", "Africa/Lagos"},
    {"+01:00", "Africa/Niamey"},
    {"+01:00", "Europe/Oslo"},
    {"+01:00", "Europe/Amsterdam"},
    {"+01:00", "Europe/Luxembourg"},
    {"+01:00", "Europe/Vaduz"},
    {"+01:00", "Europe/Skopje"},
    {"+01:00", "Europe/San_Marino"},
    {"+01:00", "Africa/Tunis"},
    {"+01:00", "Europe/Malta"},
    {"+01:00", "Europe/Podgorica"},
    {"+01:00", "Europe/Monaco"},
    {"+01:00", "Europe/Rome"},
    {"+01:00", "Europe/Budapest"},
    {"+01:00", "Europe/Zagreb"},
    {"+01:00", "Europe/Gibraltar"},
    {"+01:00", "Europe/Paris"},
    {"+01:00", "Africa/Libreville"},
    {"+01:00", "Africa/Malabo"},
    {"+01:00", "Africa/Douala"},
    {"+01:00", "Europe/Zurich"},
    {"+01:00", "Africa/Brazzaville"},
    {"+01:00", "Africa/Kinshasa"},
    {"+01:00", "Africa/Bangui"},
    {"+01:00", "Africa/Algiers"},
    {"+01:00", "Europe/Berlin"},
    {"+01:00", "Europe/Copenhagen"},
    {"+01:00", "Europe/Bratislava"},
    {"+01:00", "Europe/Ljubljana"},
    {"+01:00", "Arctic/Longyearbyen"},
    {"+01:00", "Europe/Vatican"},
    {"+01:00", "Africa/Porto-Novo"},
    {"+01:00", "Europe/Brussels"},
    {"+01:00", "Europe/Tirane"},
    {"+01:00", "Europe/Andorra"},
    {"+01:00", "Africa/Luanda"},
    {"+01:00", "Europe/Vienna"},
    {"+01:00", "Europe/Sarajevo"},
    {"+01:00", "Africa/Ceuta"},
    {"+01:00", "Europe/Madrid"},
    {"+01:00", "Europe/Stockholm"},
    {"+01:00", "Africa/Ndjamena"},
    {"+01:00", "Europe/Prague"},
    // +02:00, from row 234
    {"+02:00", "Africa/Lubumbashi"},
    {"+02:00", "Asia/Nicosia"},
    {"+02:00", "Europe/Tallinn"},
    {"+02:00", "Africa/Cairo"},
    {"+02:00", "Europe/Helsinki"},
    {"+02:00", "Europe/Mariehamn"},
    {"+02:00", "Africa/Bujumbura"},
    {"+02:00", "Europe/Sofia"},
    {"+02:00", "Europe/Athens"},
    {"+02:00", "Asia/Jerusalem"},
    {"+02:00", "Asia/Amman"},
    {"+02:00", "Africa/Harare"},
    {"+02:00", "Africa/Tripoli"},
    {"+02:00", "Europe/Riga"},
    {"+02:00", "Africa/Maputo"},
    {"+02:00", "Asia/Gaza"},
    {"+02:00", "Europe/Bucharest"},
    {"+02:00", "Africa/Gaborone"},
    {"+02:00", "Asia/Beirut"},
    {"+02:00", "Africa/Maseru"},
    {"+02:00", "Europe/Vilnius"},
    {"+02:00", "Africa/Lusaka"},
    {"+02:00", "Africa/Johannesburg"},
    {"+02:00", "Europe/Simferopol"},
    {"+02:00", "Europe/Zaporozhye"},
    {"+02:00", "Europe/Uzhgorod"},
    {"+02:00", "Africa/Kigali"},
    {"+02:00", "Asia/Damascus"},
    {"+02:00", "Africa/Mbabane"},
    {"+02:00", "Europe/Istanbul"},
    {"+02:00", "Europe/Kiev"},
    {"+02:00", "Africa/Blantyre"},
    {"+02:00", "Europe/Chisinau"},
    // +03:00, from row 267
    {"+03:00", "Indian/Mayotte"},
    {"+03:00", "Indian/Antananarivo"},
    {"+03:00", "Africa/Dar_es_Salaam"},
    {"+03:00", "Africa/Juba"},
    {"+03:00", "Africa/Mogadishu"},
    {"+03:00", "Asia/Riyadh"},
    {"+03:00", "Africa/Khartoum"},
    {"+03:00", "Indian/Comoro"},
    {"+03:00", "Asia/Qatar"},
    {"+03:00", "Europe/Kaliningrad"},
    {"+03:00", "Europe/Minsk"},
    {"+03:00", "Asia/Bahrain"},
    {"+03:00", "Antarctica/Syowa"},
    {"+03:00", "Africa/Addis_Ababa"},
    {"+03:00", "Africa/Asmara"},
    {"+03:00", "Africa/Djibouti"},
    {"+03:00", "Asia/Baghdad"},
    {"+03:00", "Africa/Nairobi"},
    {"+03:00", "Africa/Kampala"},
    {"+03:00", "Asia/Aden"},
    {"+03:00", "Asia/Kuwait"},
    // +03:30, from row 288
    {"+03:30", "Asia/Tehran"},
    // +04:00, from row 289
    {"+04:00", "Indian/Mauritius"},
    {"+04:00", "Asia/Tbilisi"},
    {"+04:00", "Asia/Muscat"},
    {"+04:00", "Asia/Baku"},
    {"+04:00", "Asia/Yerevan"},
    {"+04:00", "Europe/Samara"},
    {"+04:00", "Indian/Mahe"},
    {"+04:00", "Asia/Dubai"},
    {"+04:00", "Europe/Volgograd"},
    {"+04:00", "Europe/Moscow"},
    {"+04:00", "Indian/Reunion"},
    // +04:30, from row 300
    {"+04:30", "Asia/Kabul"},
    // +05:00, from row 301
    {"+05:00", "Asia/Samarkand"},
    {"+05:00", "Asia/Tashkent"},
    {"+05:00", "Asia/Dushanbe"},
    {"+05:00", "Indian/Kerguelen"},
    {"+05:00", "Asia/Ashgabat"},
    {"+05:00", "Asia/Aqtobe"},
    {"+05:00", "Asia/Aqtau"},
    {"+05:00", "Asia/Oral"},
    {"+05:00", "Asia/Karachi"},
    {"+05:00", "Indian/Maldives"},
    // +05:30, from row 311
    {"+05:30", "Asia/Colombo"},
    {"+05:30", "Asia/Kolkata"},
    // +05:45, from row 313
    {"+05:45", "Asia/Kathmandu"},
    // +06:00, from row 314
    {"+06:00", "Asia/Bishkek"},
    {"+06:00", "Indian/Chagos"},
    {"+06:00", "Antarctica/Mawson"},
    {"+06:00", "Asia/Thimphu"},
    {"+06:00", "Asia/Almaty"},
    {"+06:00", "Asia/Yekaterinburg"},
    {"+06:00", "Asia/Dhaka"},
    {"+06:00", "Asia/Qyzylorda"},
    // +06:30, from row 322
    {"+06:30", "Asia/Rangoon"},
    {"+06:30", "Indian/Cocos"},
    // +07:00, from row 324
    {"+07:00", "Asia/Novokuznetsk"},
    {"+07:00", "Asia/Novosibirsk"},
    {"+07:00", "Asia/Omsk"},
    {"+07:00", "Asia/Ho_Chi_Minh"},
    {"+07:00", "Antarctica/Davis"},
    {"+07:00", "Asia/Vientiane"},
    {"+07:00", "Asia/Bangkok"},
    {"+07:00", "Asia/Hovd"},
    {"+07:00", "Asia/Phnom_Penh"},
    {"+07:00", "Asia/Pontianak"},
    {"+07:00", "Asia/Jakarta"},
    {"+07:00", "Indian/Christmas"},
    // +08:00, from row 336
    {"+08:00", "Asia/Chongqing"},
    {"+08:00", "Asia/Kashgar"},
    {"+08:00", "Asia/Makassar"},
    {"+08:00", "Asia/Brunei"},
    {"+08:00", "Antarctica/Casey"},
    {"+08:00", "Asia/Hong_Kong"},
    {"+08:00", "Asia/Harbin"},
    {"+08:00", "Asia/Urumqi"},
    {"+08:00", "Asia/Shanghai"},
    {"+08:00", "Asia/Singapore"},
    {"+08:00", "Asia/Taipei"},
    {"+08:00", "Asia/Krasnoyarsk"},
    {"+08:00", "Asia/Ulaanbaatar"},
    {"+08:00", "Asia/Manila"},
    {"+08:00", "Asia/Kuching"},
    {"+08:00", "Asia/Kuala_Lumpur"},
    {"+08:00", "Australia/Perth"},
    {"+08:00", "Asia/Choibalsan"},
    {"+08:00", "Asia/Macau"},
    // +08:45, from row 355
    {"+08:45", "Australia/Eucla"},
    // +09:00, from row 356
    {"+09:00", "Asia/Tokyo"},
    {"+09:00", "Asia/Jayapura"},
    {"+09:00", "Pacific/Palau"},
    {"+09:00", "Asia/Pyongyang"},
    {"+09:00", "Asia/Seoul"},
    {"+09:00", "Asia/Dili"},
    {"+09:00", "Asia/Irkutsk"},
    // +09:30, from row 363
    {"+09:30", "Australia/Darwin"},
    {"+09:30", "Australia/Adelaide"},
    {"+09:30", "Australia/Broken_Hill"},
    // +10:00, from row 366
    {"+10:00", "Pacific/Guam"},
    {"+10:00", "Australia/Hobart"},
    {"+10:00", "Australia/Currie"},
    {"+10:00", "Pacific/Truk"},
    {"+10:00", "Asia/Yakutsk"},
    {"+10:00", "Antarctica/DumontDUrville"},
    {"+10:00", "Pacific/Port_Moresby"},
    {"+10:00", "Pacific/Saipan"},
    {"+10:00", "Australia/Brisbane"},
    {"+10:00", "Australia/Sydney"},
    {"+10:00", "Australia/Lindeman"},
    {"+10:00", "Australia/Melbourne"},
    // +10:30, from row 378
    {"+10:30", "Australia/Lord_Howe"},
    // +11:00, from row 379
    {"+11:00", "Pacific/Noumea"},
    {"+11:00", "Pacific/Guadalcanal"},
    {"+11:00", "Pacific/Efate"},
    {"+11:00", "Pacific/Ponape"},
    {"+11:00", "Pacific/Kosrae"},
    {"+11:00", "Asia/Sakhalin"},
    {"+11:00", "Asia/Vladivostok"},
    // +11:30, from row 386
    {"+11:30", "Pacific/Norfolk"},
    // +12:00, from row 387
    {"+12:00", "Antarctica/South_Pole"},
    {"+12:00", "Antarctica/McMurdo"},
    {"+12:00", "Pacific/Nauru"},
    {"+12:00", "Pacific/Auckland"},
    {"+12:00", "Pacific/Tarawa"},
    {"+12:00", "Pacific/Majuro"},
    {"+12:00", "Pacific/Funafuti"},
    {"+12:00", "Asia/Kamchatka"},
    {"+12:00", "Asia/Magadan"},
    {"+12:00", "Asia/Anadyr"},
    {"+12:00", "Pacific/Wake"},
    {"+12:00", "Pacific/Fiji"},
    {"+12:00", "Pacific/Wallis"},
    {"+12:00", "Pacific/Kwajalein"},
    // +12:45, from row 401
    {"+12:45", "Pacific/Chatham"},
    // +13:00, from row 402
    {"+13:00", "Pacific/Enderbury"},
    {"+13:00", "Pacific/Apia"},
    {"+13:00", "Pacific/Tongatapu"},
    // +14:00, from row 405
    {"+14:00", "Pacific/Fakaofo"},
    {"+14:00", "Pacific/Kiritimati"},
};

// Whole seconds of the event loop's current time.
time_t nowSec() { return static_cast<time_t>(SkWorld::sEventTime.tv_sec); }

// Local time of now; a zero-filled record when it cannot be converted.
struct tm nowTm() {
  // The time comes from SkWorld::sEventTime and not from the system clock, so everything built on
  // this record is as fresh as that stored value.
  struct tm t;
  std::memset(&t, 0, sizeof(t));
  time_t now = nowSec();
  // The record is cleared a second time because a failed localtime_r may already have written some
  // fields. A cleared record still formats: todayDate turns it into 19000100, which is below any
  // real date.
  if (localtime_r(&now, &t) == nullptr) std::memset(&t, 0, sizeof(t));
  return t;
}

// Today as YYYYMMDD, HHMM or HHMMSS: the text (into a buffer of kCurLen) and its value.
constexpr int kCurLen = 40;
// The digits are laid out from the largest unit to the smallest, so comparing two results as
// integers compares the dates: 20241231 is less than 20250101. The caller's buffer must really
// have kCurLen bytes, since that size is assumed here. Three ints at full width need 34 bytes with
// the terminator, so the text is not cut.
int todayDate(char* text) {
  struct tm t = nowTm();
  std::snprintf(text, kCurLen, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return std::atoi(text);
}
// The text keeps its leading zeros but the value does not: 09:05 gives "0905" and 905, and five
// past midnight gives "0005" and 5. Values to compare with it must be HHMM numbers, not minutes
// since midnight.
int todayHourMin(char* text) {
  struct tm t = nowTm();
  std::snprintf(text, kCurLen, "%02d%02d", t.tm_hour, t.tm_min);
  return std::atoi(text);
}
// Same scheme with seconds, so 09:05:07 gives 90507. This scale differs from todayHourMin by a
// factor of 100, and the two must not be compared with each other.
int todayHourMinSec(char* text) {
  struct tm t = nowTm();
  std::snprintf(text, kCurLen, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return std::atoi(text);
}

// 1 when every character of text is in the set (the digits always are).
int allIn(const char* text, const char* extra) {
  // Empty text never enters the loop and gets 1, so a caller that needs at least one character has
  // to check the length itself. The text must not be null; the callers below test that first.
  for (const char* p = text; *p != '\0'; p++) {
    if (*p >= '0' && *p <= '9') continue;
    // A null extra means digits only. The loop ends before the terminator, which matters because
    // strchr would find '\0' in any set.
    if (extra != nullptr && std::strchr(extra, *p) != nullptr) continue;
    return 0;
  }
  return 1;
}

// Compares character codes directly, so unlike isdigit it does not depend on the locale and
// accepts a negative char.
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------- time zones

int cmUtilInitTimeZoneTable() {
  // Copies each row into the fixed-size fields of the public table; snprintf ends the text with a
  // terminator and cuts what does not fit. A cut zone name would no longer equal the full name in
  // the strcmp of cmUtilGetTimeZoneIdx, so kCmTimeZoneNameLen must hold the longest name. Running
  // it again writes the same values.
  for (int i = 0; i < kCmTimeZoneRows; i++) {
    std::snprintf(g_TimeZoneTable[i].standardTime, kCmStandardTimeLen, "%s", kZoneRows[i].standardTime);
    std::snprintf(g_TimeZoneTable[i].timeZone, kCmTimeZoneNameLen, "%s", kZoneRows[i].timeZone);
  }
  return 1;
}

int cmUtilPrintTimeZoneTable() {
  for (int i = 0; i < kCmTimeZoneRows; i++) {
    // The number printed is the row plus one, while cmUtilPrintTimeZoneIdx prints the row itself.
    // Asia/Seoul is listed as 361 here and as index 360 there.
    ULOG(LOG_INFO, APP, "%2d : StandardTime[%s] TimeZone[%s]", i + 1, g_TimeZoneTable[i].standardTime,
         g_TimeZoneTable[i].timeZone);
  }
  return 1;
}

int cmUtilPrintTimeZoneIdx() {
  int idx = g_TimeZoneIdx;
  // The index is a writable global, so it is checked before it is used on the table.
  if (idx < 0 || idx >= kCmTimeZoneRows) {
    ULOG(LOG_WARN, APP, "[cmUtilGetTimeZoneIdx] Index[%d] is out of range", idx);
    return 0;
  }
  ULOG(LOG_CRIT, APP, "[cmUtilGetTimeZoneIdx] Index[%2d] : TimeZone[%s] StandardTime[%s]", idx,
       g_TimeZoneTable[idx].timeZone, g_TimeZoneTable[idx].standardTime);
  return 1;
}

// Reads the zone name from the clock file and looks it up in g_TimeZoneTable. It returns 1 and
// sets g_TimeZoneIdx on a match; on any failure it returns 0 and leaves the index alone. With
// ZONE="Asia/Seoul" the name is Asia/Seoul, the index becomes 360, and cmUtilGetRelativeTime(360)
// then gives 540. The table must be filled first. The call waits for a child command, so it can
// hold up its caller.
int cmUtilGetTimeZoneIdx() {
  // The ZONE= line of the clock file, e.g. ZONE="Asia/Seoul". grep takes the
  // place of "cat file | grep ZONE=": one program, an argument vector.
  const std::string clockPath = gwPath("/etc/sysconfig/clock");
  // The -e marks the next word as the pattern, and -- ends the options, so the path is taken as a
  // file name whatever it starts with.
  const GwArgv argv = {"grep", "-e", "ZONE=", "--", clockPath};
  std::string cmdText;
  // The joined text is only for the log line; the command is run from argv, so blanks in the path
  // do not split it.
  for (const std::string& a : argv) cmdText += (cmdText.empty() ? "" : " ") + a;
  ULOG(LOG_INFO, APP, "Start cmUtilGetTimeZoneIdx");
  ULOG(LOG_INFO, APP, "[cmUtilGetTimeZoneIdx] Command is [%s]", cmdText.c_str());

  GwCmdResult res;
  GwCmdOptions opt;
  // Bounds the wait to five seconds and the captured output to 4096, ample for one short line.
  opt.timeoutMs = 5000;
  opt.maxOutput = 4096;
  gwRunCommand(argv, &res, opt);
  // Whether the command ran to its end is settled first, since the exit status and output tested
  // next mean little for a command that did not start or was stopped by the timeout.
  if (!res.started || res.timedOut) {
    ULOG(LOG_CRIT, APP, "[cmUtilGetTimeZoneIdx] Cannot Get Zone Information");
    return 0;
  }
  // grep exits 1 when no line matched and 2 when the file cannot be read.
  if (!res.ok() || res.output.empty()) {
    ULOG(LOG_CRIT, APP, "[cmUtilGetTimeZoneIdx] Cannot Get Zone Information Data");
    return 0;
  }

  // The first line, as one read of 128 bytes would take it.
  constexpr size_t kLineMax = 127;
  // The pattern can match several lines, and just the first is used, even when it is a comment
  // line such as #ZONE=. Such a line fails the prefix test below, and later lines are not tried.
  // When the output has no newline, substr with npos takes all of it.
  size_t eol = res.output.find('\n');
  std::string line = res.output.substr(0, eol == std::string::npos ? eol : eol + 1);
  // The cut comes before the trailing newline and quote are stripped. A longer line loses its
  // tail, closing quote included, but the name can still be read because it also ends at white
  // space or at the end of the string.
  if (line.size() > kLineMax) line.resize(kLineMax);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '"')) line.pop_back();

  // The name follows ZONE=" at the start of the line (blanks before it are
  // allowed) and ends at the first white space.
  char zone[kCmTimeZoneNameLen] = "";
  // Stripping has already removed the closing quote, so ZONE="Asia/Seoul" arrives as
  // ZONE="Asia/Seoul without its last character. An empty value, ZONE="", loses both quotes, no
  // longer has the six-character prefix, and leaves zone empty. An unquoted value is not accepted
  // either.
  size_t pos = line.find_first_not_of(" \t");
  if (pos != std::string::npos && line.compare(pos, 6, "ZONE=\"") == 0) {
    // %64s writes up to 64 characters and a terminator, so kCmTimeZoneNameLen must be at least 65.
    // The width is a literal and does not follow the constant; change the two together.
    std::sscanf(line.c_str() + pos + 6, "%64s", zone);
  }
  ULOG(LOG_CRIT, APP, "[cmUtilGetTimeZoneIdx] Zone Information[%s]", zone);

  // The current standard offset, for the log only.
  struct tm t = nowTm();
  // tm_gmtoff is seconds east of GMT with daylight time included, which is why an hour is taken
  // off when the daylight flag is set. A summer offset of -9000 becomes -12600, the standard
  // offset -03:30. Nothing below uses this to choose the row.
  long gmtOff = t.tm_gmtoff;
  long stdOff = gmtOff - (t.tm_isdst == 1 ? 3600 : 0);
  int hours = static_cast<int>(stdOff / 3600);
  // In C++ the remainder has the sign of the dividend, so it is made positive before it is turned
  // into minutes: -12600 gives hours -3, remainder -1800 and minutes 30.
  int minutes = static_cast<int>((stdOff % 3600 < 0 ? -(stdOff % 3600) : stdOff % 3600) / 60);
  ULOG(LOG_INFO, APP,
       "[cmUtilGetTimeZoneIdx] [DaylightTimeFlag:%d] [GMT_OFFSET(non-standard):%d(sec)] "
       "[[GMT_OFFSET(standard):%d(sec)][%d:%d]",
       t.tm_isdst, static_cast<int>(gmtOff), static_cast<int>(stdOff), hours, minutes);
  char offText[16];
  // The sign is taken from the whole offset and not from hours, because an offset between -1 and 0
  // hours has hours equal to 0 and would lose its minus.
  std::snprintf(offText, sizeof(offText), "%c%02d:%02d", stdOff < 0 ? '-' : '+', hours < 0 ? -hours : hours,
                minutes);
  ULOG(LOG_INFO, APP, "[cmUtilGetTimeZoneIdx] Current Standard GMT Offset [%s]", offText);

  // An empty name must not reach the search: it would equal the empty name of row 0 in a table
  // that has not been filled, and report a match.
  if (zone[0] != '\0') {
    for (int i = 0; i < kCmTimeZoneRows; i++) {
      // The comparison is exact, including case, and the first equal row wins. A zone absent from
      // the table fails even if the host knows it; the offset worked out above is not used as a
      // fallback.
      if (std::strcmp(zone, g_TimeZoneTable[i].timeZone) == 0) {
        g_TimeZoneIdx = i;
        ULOG(LOG_CRIT, APP, "[cmUtilGetTimeZoneIdx] Zone(Country) and TimeZone Matched");
        cmUtilPrintTimeZoneIdx();
        ULOG(LOG_INFO, APP, "End cmUtilGetTimeZoneIdx");
        return 1;
      }
    }
  }
  ULOG(LOG_CRIT, APP, "[cmUtilGetTimeZoneIdx] Zone(Country) and TimeZone Matching Fail");
  return 0;
}

// Returns a row's standard offset in minutes, positive east of GMT, without daylight time. The
// value 0 is ambiguous: it stands for the +00:00 rows and also for a bad row or an unfilled table,
// which only the warning in the log tells apart.
int cmUtilGetRelativeTime(int row) {
  if (row < 0 || row >= kCmTimeZoneRows) {
    ULOG(LOG_WARN, APP, "[cmUtilGetRelativeTime] row %d is out of range (0..%d)", row, kCmTimeZoneRows - 1);
    return 0;
  }
  const char* st = g_TimeZoneTable[row].standardTime;
  // The characters are tested from left to right and the test stops at the first mismatch, so a
  // short or empty string is not read past its terminator.
  if ((st[0] != '+' && st[0] != '-') || !isDigitChar(st[1]) || !isDigitChar(st[2]) || st[3] != ':' ||
      !isDigitChar(st[4]) || !isDigitChar(st[5])) {
    ULOG(LOG_WARN, APP, "[cmUtilGetRelativeTime] row %d has no standard offset [%s]", row, st);
    return 0;
  }
  int hours = (st[1] - '0') * 10 + (st[2] - '0');
  int minutes = (st[4] - '0') * 10 + (st[5] - '0');
  // The sign applies to hours and minutes alike: -09:30 gives -540 - 30 = -570, and +05:45 gives
  // 300 + 45 = 345.
  int relativeTime = st[0] == '+' ? hours * 60 + minutes : -(hours * 60) - minutes;
  ULOG(LOG_INFO, APP, "[cmUtilGetRelativeTime] relativeTime[%d]", relativeTime);
  return relativeTime;
}

// CLOCK_MONOTONIC is not moved by setting the wall clock, which makes the value fit for measuring
// intervals but not for dates. Its start point is unspecified, so only the difference of two
// readings has a meaning. A failed read returns 0.
int cmUtilGetMonotonicSec() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    ULOG(LOG_WARN, APP, "Error Get clock_gettime Value");
    return 0;
  }
  return static_cast<int>(ts.tv_sec);
}

// ---------------------------------------------------------------- checks

int cmUtilStrIsOnlyDigit(const char* text) {
  if (text == nullptr || !allIn(text, nullptr)) {
    ULOG(LOG_DEB2, APP, "<cmUtilStrIsOnlyDigit()> %s is not digit", uLogPeerText(text ? text : "(null)").c_str());
    return 0;
  }
  return 1;
}

// The keypad set: digits plus # and *. Empty text passes, null does not. Text accepted here is not
// necessarily a number, so atoi may stop early on it.
int cmUtilStrIsDigit(const char* text) {
  if (text == nullptr || !allIn(text, "#*")) {
    ULOG(LOG_DEB2, APP, "<cmUtilStrIsDigit()> %s is not digit", uLogPeerText(text ? text : "(null)").c_str());
    return 0;
  }
  return 1;
}

// Widens the set of cmUtilStrIsDigit by p and P, both cases listed because the comparison is by
// exact character. Empty text passes here too.
int cmUtilStrIsDigitOrPause(const char* text) {
  if (text == nullptr || !allIn(text, "#*pP")) {
    ULOG(LOG_DEB2, APP, "<cmUtilStrIsDigitOrPause()> %s is not digit", uLogPeerText(text ? text : "(null)").c_str());
    return 0;
  }
  return 1;
}

// Checks the first four characters as HHMM, from 0000 to 2359. What follows them is ignored, so
// "1230xyz" passes, while "2400" fails on the hour and "1260" on the minute.
int cmUtilIsTime(const char* text) {
  // strnlen looks at no more than four bytes, so text need not be terminated if it is at least
  // that long. Once it passes, indexes 0 to 3 can be read.
  if (text == nullptr || strnlen(text, 4) < 4) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsTime()> %s is shorter than HHMM", uLogPeerText(text ? text : "(null)").c_str());
    return 0;
  }
  char hour[3] = {text[0], text[1], '\0'};
  char minute[3] = {text[2], text[3], '\0'};
  // Only decimal digits: atoi would read "1#" as 1.
  if (!cmUtilStrIsOnlyDigit(hour)) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsTime()> HOUR %s is not digit", uLogPeerText(hour).c_str());
    return 0;
  }
  if (!cmUtilStrIsOnlyDigit(minute)) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsTime()> MINUTE %s is not digit", uLogPeerText(minute).c_str());
    return 0;
  }
  int h = std::atoi(hour);
  int m = std::atoi(minute);
  if (h < 0 || h > 23) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsTime()> HOUR %d is out of range", h);
    return 0;
  }
  if (m < 0 || m > 59) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsTime()> MINUTE %d is out of range", m);
    return 0;
  }
  return 1;
}

// Checks the first eight characters as YYYYMMDD: digits first, then the ranges from year to day.
// Characters after the eighth are ignored. The year 1970 itself is accepted. Each failure logs its
// own reason at debug level and returns 0, so the caller learns only that the date was refused.
int cmUtilIsDate(const char* text) {
  if (text == nullptr || strnlen(text, 8) < 8) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> %s is shorter than YYYYMMDD", uLogPeerText(text ? text : "(null)").c_str());
    return 0;
  }
  char year[5] = {text[0], text[1], text[2], text[3], '\0'};
  char month[3] = {text[4], text[5], '\0'};
  char day[3] = {text[6], text[7], '\0'};
  if (!cmUtilStrIsOnlyDigit(year)) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> year %s is not digit", uLogPeerText(year).c_str());
    return 0;
  }
  if (!cmUtilStrIsOnlyDigit(month)) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> month %s is not digit", uLogPeerText(month).c_str());
    return 0;
  }
  if (!cmUtilStrIsOnlyDigit(day)) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> day %s is not digit", uLogPeerText(day).c_str());
    return 0;
  }
  int y = std::atoi(year);
  int m = std::atoi(month);
  int d = std::atoi(day);
  if (y < 1970) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> year %d must larger than 1970", y);
    return 0;
  }
  if (m < 1 || m > 12) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> month %d is out of range", m);
    return 0;
  }
  if (m < 10 && month[0] != '0') {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> month %s MM Format Error", uLogPeerText(month).c_str());
    return 0;
  }
  // February must be set before the day is compared, because the entry still holds the value for
  // an earlier year. For 20230229 the year has 365 days, February becomes 28, and day 29 is
  // refused; for 20240229 it becomes 29 and the day passes. The month was range-checked above, so
  // m - 1 stays within the table.
  cmUtilMonthDays[1] = cmUtilTimeGetYDay(y) == 366 ? 29 : 28;
  if (d < 1 || d > cmUtilMonthDays[m - 1]) {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> day %d is out of range", d);
    return 0;
  }
  if (d < 10 && day[0] != '0') {
    ULOG(LOG_DEB2, APP, "<cmUtilIsDate()> day %s DD Format Error", uLogPeerText(day).c_str());
    return 0;
  }
  return 1;
}

// Returns the number of days in the year, 365 or 366, which cmUtilIsDate uses as its leap-year
// test.
int cmUtilTimeGetYDay(int year) {
  // By the Gregorian rule, not through mktime: a 32-bit time_t ends in 2038
  // and starts in 1901, and the board's is 32 bits. A year below 100 counts
  // from 1900.
  long long y = year >= 100 ? year : static_cast<long long>(year) + 1900;
  // A century is a leap year only when 400 divides it: 2000 gives 366 and 2100 gives 365. An
  // argument of 0 means 1900 and gives 365.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return leap ? 366 : 365;
}

// ---------------------------------------------------------------- comparisons

int cmUtilDatePassedToday(int date) {
  ULOG(LOG_DEB2, APP, "<cmUtilDatePassedToday()> Start");
  char cur[kCurLen];
  int today = todayDate(cur);
  if (today < date) {
    ULOG(LOG_DEB2, APP, "Input Date Is Passed[Current=%s][date=%d]", cur, date);
    return 0;
  }
  ULOG(LOG_DEB2, APP, "<cmUtilDatePassedToday()> Finish");
  return 1;
}

// Returns 1 only for a day strictly before today; today, later days and null give 0. The text is
// read with atoi, so text without leading digits counts as 0 and therefore as before today.
// Checking it with cmUtilIsDate first avoids that result.
int cmUtilDateBeforeToday(const char* date) {
  ULOG(LOG_DEB2, APP, "<cmUtilDateBeforeToday()> Start");
  char cur[kCurLen];
  int today = todayDate(cur);
  if (date != nullptr && std::atoi(date) < today) {
    ULOG(LOG_DEB2, APP, "<cmUtilDateBeforeToday()> Finish");
    return 1;
  }
  ULOG(LOG_DEB2, APP, "Input Date Is Before[Current=%s][date=%s]", cur, uLogPeerText(date ? date : "(null)").c_str());
  return 0;
}

// Compares values and not strings, and null gives 0. The text should hold just the eight digits: a
// longer run, with the time appended, would be read by atoi as one much larger number.
int cmUtilDateIsToday(const char* date) {
  ULOG(LOG_DEB2, APP, "<cmUtilDateIsToday()> Start");
  char cur[kCurLen];
  int today = todayDate(cur);
  if (date != nullptr && std::atoi(date) == today) {
    ULOG(LOG_DEB2, APP, "<cmUtilDateIsToday()> Finish");
    return 1;
  }
  ULOG(LOG_DEB2, APP, "Input Date is Not Today[Current=%s][date=%s]", cur,
       uLogPeerText(date ? date : "(null)").c_str());
  return 0;
}

// Returns 1 while the given HHMM is still ahead today and 0 once it has been reached, the opposite
// sense to cmUtilDatePassedToday. At 14:30, 1500 gives 1 and 1430 gives 0.
// cmUtilGetSecFromDestTime relies on this sense. There is no wrap over midnight: at 23:50, 10
// (00:10) counts as reached.
int cmUtilTimePassedToday(int time) {
  ULOG(LOG_DEB2, APP, "<cmUtilTimePassedToday()> Start");
  char cur[kCurLen];
  int now = todayHourMin(cur);
  if (now < time) {
    ULOG(LOG_DEB2, APP, "<cmUtilTimePassedToday()> Finish");
    return 1;
  }
  ULOG(LOG_DEB2, APP, "Input Time Is Passed[Current=%s][time=%d]", cur, time);
  return 0;
}

// Same sense as the overload for int, with the time as text such as "0905", which atoi reads as
// 905. Null gives 0, just like a time already reached.
int cmUtilTimePassedToday(const char* time) {
  ULOG(LOG_DEB2, APP, "<cmUtilTimePassedToday()> Start");
  char cur[kCurLen];
  int now = todayHourMin(cur);
  if (time != nullptr && now < std::atoi(time)) {
    ULOG(LOG_DEB2, APP, "<cmUtilTimePassedToday()> Finish");
    return 1;
  }
  ULOG(LOG_DEB2, APP, "Input Time Is Passed[Current=%s][time=%s]", cur, uLogPeerText(time ? time : "(null)").c_str());
  return 0;
}

// As cmUtilTimePassedToday, but time is an HHMMSS number, so 09:05:30 is 90530. Passing an HHMM
// value here would compare 905 with numbers a hundred times larger.
int cmUtilTimePassedTodayWithSec(int time) {
  ULOG(LOG_DEB2, APP, "<cmUtilTimePassedTodayWithSec()> Start");
  char cur[kCurLen];
  int now = todayHourMinSec(cur);
  if (now < time) {
    ULOG(LOG_DEB2, APP, "<cmUtilTimePassedTodayWithSec()> Finish");
    return 1;
  }
  ULOG(LOG_DEB2, APP, "Input Time Is Passed[Current=%s][time=%d]", cur, time);
  return 0;
}

// Seconds from now until the given HHMM today. The value 0 covers both a time already reached and
// a failed conversion. At 09:29:40 the argument 930 gives 20.
int cmUtilGetSecFromDestTime(int time) {
  if (cmUtilTimePassedToday(time) == 0) return 0;
  char text[16];
  // Padding to four digits restores the zeros an int drops, so that the hour and minute can be cut
  // at fixed places: 930 becomes "0930", then 09 and 30. Without it, the hour would be read as 93.
  std::snprintf(text, sizeof(text), "%04d", time);
  char hour[3] = {text[0], text[1], '\0'};
  char minute[3] = {text[2], text[3], '\0'};
  struct tm t = nowTm();
  t.tm_hour = std::atoi(hour);
  t.tm_min = std::atoi(minute);
  t.tm_sec = 0;
  // Tells mktime to work out whether daylight time applies at the target. The flag copied from now
  // could be wrong if the clocks change between now and then, and the result would be an hour off.
  t.tm_isdst = -1;
  // mktime also normalises fields beyond their range, so 2400 means the coming midnight: at
  // 23:50:20 it gives 580 seconds.
  time_t dest = mktime(&t);
  if (dest == static_cast<time_t>(-1)) return 0;
  int left = static_cast<int>(dest - nowSec());
  ULOG(LOG_DEB2, APP, "[LEFT_TIME=%d]", left);
  return left;
}

// ---------------------------------------------------------------- formatters

namespace {

// Writes at most kCmTimeBufLen bytes, so a field wider than its layout is cut
// rather than written past the buffer.
__attribute__((format(printf, 2, 3))) int put(char* buf, const char* fmt, ...) {
  // Returns 1 even when the text was cut, so callers cannot tell from the result. The buffer must
  // have at least kCmTimeBufLen bytes, a size assumed here and not passed in.
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, kCmTimeBufLen, fmt, ap);
  va_end(ap);
  return 1;
}

// The style range also protects the kFmt arrays, which have five entries. Style 0 has no
// separators, 1 uses slashes and 2 hyphens throughout; 3 and 4 have colons in the time, with
// slashes and hyphens in the date respectively. On a refusal the formatters return 0 and leave the
// buffer untouched.
bool badArgs(const struct tm* tm, char* buf, int style) { return tm == nullptr || buf == nullptr || style < 0 || style > 4; }

// struct tm counts years from 1900 and months from 0. These two helpers keep that correction in
// one place for the formatters.
int year(const struct tm* tm) { return tm->tm_year + 1900; }
int mon(const struct tm* tm) { return tm->tm_mon + 1; }

}  // namespace

// Sets the pattern for the formatters below: check the arguments, pick a layout by style, hand the
// fields to put. The layout is chosen at run time, so every string in a kFmt array must take the
// same arguments in the same order as its put call. For 5 March 2024, 09:07:02, style 0 gives
// 20240305090702 and style 4 gives 2024-03-05 09:07:02.
int cmUtilFmtYearMonDayHourMinSec(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%04d%02d%02d%02d%02d%02d", "%04d/%02d/%02d %02d/%02d/%02d",
                                      "%04d-%02d-%02d %02d-%02d-%02d", "%04d/%02d/%02d %02d:%02d:%02d",
                                      "%04d-%02d-%02d %02d:%02d:%02d"};
  return put(buf, kFmt[style], year(tm), mon(tm), tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

int cmUtilFmtYearMonDayHourMin(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%04d%02d%02d%02d%02d", "%04d/%02d/%02d %02d/%02d", "%04d-%02d-%02d %02d-%02d",
                                      "%04d/%02d/%02d %02d:%02d", "%04d-%02d-%02d %02d:%02d"};
  return put(buf, kFmt[style], year(tm), mon(tm), tm->tm_mday, tm->tm_hour, tm->tm_min);
}

// With no minute there is no separator within the time, so styles 1 and 3 give the same text, as
// do 2 and 4. The duplicates stay in the array so that a style number remains valid for each
// formatter.
int cmUtilFmtYearMonDayHour(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%04d%02d%02d%02d", "%04d/%02d/%02d %02d", "%04d-%02d-%02d %02d",
                                      "%04d/%02d/%02d %02d", "%04d-%02d-%02d %02d"};
  return put(buf, kFmt[style], year(tm), mon(tm), tm->tm_mday, tm->tm_hour);
}

int cmUtilFmtMonDayHourMinSec(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%02d%02d%02d%02d%02d", "%02d/%02d %02d/%02d/%02d", "%02d-%02d %02d-%02d-%02d",
                                      "%02d/%02d %02d:%02d:%02d", "%02d-%02d %02d:%02d:%02d"};
  return put(buf, kFmt[style], mon(tm), tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

int cmUtilFmtMonDayHourMin(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%02d%02d%02d%02d", "%02d/%02d %02d/%02d", "%02d-%02d %02d-%02d",
                                      "%02d/%02d %02d:%02d", "%02d-%02d %02d:%02d"};
  return put(buf, kFmt[style], mon(tm), tm->tm_mday, tm->tm_hour, tm->tm_min);
}

// Only the date separator can differ here, so 3 repeats 1 and 4 repeats 2: 5 March is 0305, 03/05
// or 03-05.
int cmUtilFmtMonDay(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%02d%02d", "%02d/%02d", "%02d-%02d", "%02d/%02d", "%02d-%02d"};
  return put(buf, kFmt[style], mon(tm), tm->tm_mday);
}

// There is no date part to tell styles 3 and 4 apart, so both give the colon form, such as
// 09:07:02. cmUtilFmtHourMin does the same.
int cmUtilFmtHourMinSec(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%02d%02d%02d", "%02d/%02d/%02d", "%02d-%02d-%02d", "%02d:%02d:%02d",
                                      "%02d:%02d:%02d"};
  return put(buf, kFmt[style], tm->tm_hour, tm->tm_min, tm->tm_sec);
}

int cmUtilFmtHourMin(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%02d%02d", "%02d/%02d", "%02d-%02d", "%02d:%02d", "%02d:%02d"};
  return put(buf, kFmt[style], tm->tm_hour, tm->tm_min);
}

// struct tm has no field below the second, so the fraction is read from the clock at the moment of
// the call. It belongs to that moment, not to the time in tm, whatever time the caller passes.
int cmUtilFmtMonDayHourMinSecUsec(const struct tm* tm, char* buf, int style) {
  if (badArgs(tm, buf, style)) return 0;
  static const char* const kFmt[5] = {"%02d%02d%02d%02d%02d.%s", "%02d/%02d %02d/%02d/%02d.%s",
                                      "%02d-%02d %02d-%02d-%02d.%s", "%02d/%02d %02d:%02d:%02d.%s",
                                      "%02d-%02d %02d:%02d:%02d.%s"};
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  char usec[16];
  // Six digits with leading zeros are needed for the text to be a correct fraction: 42
  // microseconds must read .000042, since .42 would mean 420000.
  std::snprintf(usec, sizeof(usec), "%06d", static_cast<int>(tv.tv_usec));
  return put(buf, kFmt[style], mon(tm), tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, usec);
}

// Lets a caller choose the fields by number as well as the separators. Kind 5 with style 3 gives
// 03/05 for 5 March. The kind is checked here, while tm, buf and style are checked by the chosen
// formatter, so 0 can come from either.
int cmUtilFmtTime(const struct tm* tm, char* buf, int kind, int style) {
  using Fmt = int (*)(const struct tm*, char*, int);
  // The position in this array is the kind number that callers pass, so a new formatter belongs at
  // the end, with the array size and the range check below raised together.
  static const Fmt kKinds[9] = {cmUtilFmtYearMonDayHourMinSec, cmUtilFmtYearMonDayHourMin, cmUtilFmtYearMonDayHour,
                                cmUtilFmtMonDayHourMinSec,     cmUtilFmtMonDayHourMin,     cmUtilFmtMonDay,
                                cmUtilFmtHourMinSec,           cmUtilFmtHourMin,           cmUtilFmtMonDayHourMinSecUsec};
  if (kind < 0 || kind > 8) return 0;
  return kKinds[kind](tm, buf, style);
}

namespace {

// Formats the local time of now moved by deltaSec seconds.
int fmtShifted(long long deltaSec, char* buf, int kind, int style) {
  // The record keeps the daylight flag set by localtime_r, which lets mktime choose correctly when
  // a local hour occurs twice as the clocks go back.
  struct tm t = nowTm();
  time_t base = mktime(&t);
  if (base == static_cast<time_t>(-1)) return 0;
  // The shift is in elapsed seconds, not calendar fields. Across a change to daylight time, 24
  // hours after 12:00 therefore reads 13:00 on the next day. Converting back through localtime_r
  // carries the shift into day, month and year.
  time_t shifted = static_cast<time_t>(static_cast<long long>(base) + deltaSec);
  struct tm out;
  // When the conversion fails, the function returns before anything is written to buf, so the
  // caller must test the result before using the text.
  if (localtime_r(&shifted, &out) == nullptr) return 0;
  return cmUtilFmtTime(&out, buf, kind, style);
}

}  // namespace

int cmUtilFmtTimeAfterHours(int hours, char* buf, int kind, int style) {
  // Widening before the multiplication matters: in 32-bit arithmetic, 596524 hours times 3600
  // would already overflow. A negative count moves back in time.
  return fmtShifted(static_cast<long long>(hours) * 3600, buf, kind, style);
}

int cmUtilFmtTimeBeforeMinutes(int minutes, char* buf, int kind, int style) {
  // The value is widened before it is negated, so even the lowest int has a valid opposite. 90
  // minutes becomes -5400 seconds.
  return fmtShifted(-static_cast<long long>(minutes) * 60, buf, kind, style);
}

int cmUtilFmtTimeBeforeHours(int hours, char* buf, int kind, int style) {
  // The mirror of cmUtilFmtTimeAfterHours: 3 hours becomes -10800 seconds, and a negative count
  // moves forward.
  return fmtShifted(-static_cast<long long>(hours) * 3600, buf, kind, style);
}
