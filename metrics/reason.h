/* Inside the metrics module: a reason for a refusal, written into a caller's buffer. */
#pragma once

/* Writes pszFormat with pszText into pszReason (nReasonSize bytes, cut to fit); nothing when
 * pszReason is null. */
void MetricsReason(char* pszReason, int nReasonSize, const char* pszFormat, const char* pszText)
    __attribute__((format(printf, 3, 0)));
