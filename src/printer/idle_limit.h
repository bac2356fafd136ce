// How long a connection may send no byte of a document before the document counts as cut off
// and the connection is ended: raw socket data and IPP request bodies alike.
#pragma once

constexpr int kDocumentIdleLimitSeconds = 60;
