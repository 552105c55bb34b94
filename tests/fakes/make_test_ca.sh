#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for the
# fake HTTPS providers, valid for every cloud host the daemon talks to.
#
#   make_test_ca.sh DIR
#
# Writes into DIR (created if missing, left readable by every user so the
# unprivileged daemon can read the CA):
#   ca.pem          the test CA's certificate (give it to the daemon as SSL_CERT_FILE)
#   server.pem      the server certificate signed by that CA
#   server.key      its private key
#   other_ca.pem    a second CA that signed nothing the fakes serve
set -euo pipefail

dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

hosts=(api.cerebras.ai generativelanguage.googleapis.com api.groq.com api.anthropic.com
       api.mistral.ai api.openai.com openrouter.ai api.perplexity.ai api.together.xyz
       api.x.ai api.vaska.ai localhost)
san=""
for h in "${hosts[@]}"; do san+="DNS:$h,"; done
san+="IP:127.0.0.1"

make_ca() {  # name, subject
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
    -keyout "$1.key" -out "$1.pem" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_ca ca "/CN=divavo test CA"
make_ca other_ca "/CN=divavo unrelated test CA"

openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
  -subj "/CN=divavo fake provider" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' \
  "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -days 2 -sha256 -extfile server.ext -out server.pem 2>/dev/null

rm -f server.csr server.ext ca.srl other_ca.key
chmod 0755 "$dir"
chmod 0644 ./*.pem ./*.key
