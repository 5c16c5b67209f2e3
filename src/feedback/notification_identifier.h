#pragma once

#include <QString>

namespace nuvrel {

// "brenlow.nuvrel." + `secondsSince1970` written as the shortest decimal that
// reads back as the same double, always with a point ("1700000000.0", never
// "1.7e+09").
QString notificationRequestIdentifier(double secondsSince1970);

} // namespace nuvrel
