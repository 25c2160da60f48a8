# shellcheck shell=bash
# http_answer WHAT CURL_COMMAND...: runs a curl command line that ends its output with a line holding the
# answer's status (-w '\n%{http_code}'). A 2xx answer's body goes to standard output. Any other answer
# fails (status 22, as curl -f) and, unlike curl -f, writes WHAT, the status and the body to standard
# error, so that a failed call says why. WHAT names the call; it must not hold a token.
http_answer() {
  local what=$1 out status
  shift
  out=$("$@") || true
  status=${out##*$'\n'}
  out=${out%$'\n'*}
  [[ "$status" == "$out" ]] && out=""
  if [[ "$status" =~ ^2[0-9][0-9]$ ]]; then
    printf '%s' "$out"
    return 0
  fi
  echo "$what answered ${status:-nothing}: $out" >&2
  return 22
}
