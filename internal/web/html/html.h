// The typed HTML builder: include this one header to write a page.
//   Element, Fragment, Style, Document   element.h
//   URL                                  url.h
//   Trusted                              trusted.h
//   TagName, AttrName, URLAttrName       names.h
#pragma once

#include "internal/web/html/element.h"
#include "internal/web/html/names.h"
#include "internal/web/html/trusted.h"
#include "internal/web/html/url.h"
