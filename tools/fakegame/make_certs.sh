#!/bin/sh
# Makes a throw-away test CA and a server certificate for the fake game.
#   make_certs.sh DIR [ADDRESS]
# Writes DIR/ca.pem (the CA certificate: point SSL_CERT_FILE at it), DIR/ca.key,
# DIR/server.pem (server certificate followed by the CA certificate), DIR/server.key and
# DIR/address (the ADDRESS the certificate was made for).
# The server certificate names ADDRESS (default 127.0.0.1) and 127.0.0.1 as IP addresses
# and "localhost" as a DNS name. Only for tests: the keys are unprotected.
set -eu
dir=${1:?usage: make_certs.sh DIR [ADDRESS]}
addr=${2:-127.0.0.1}
mkdir -p "$dir"
cd "$dir"
san="DNS:localhost,IP:127.0.0.1"
[ "$addr" = "127.0.0.1" ] || san="$san,IP:$addr"

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout ca.key -out ca.pem -subj "/CN=fakegame test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 \
  -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null

cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT

openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -days 3650 -sha256 -extfile server.ext -out server.crt 2>/dev/null
cat server.crt ca.pem > server.pem
rm -f server.csr server.ext ca.srl
printf '%s\n' "$addr" > address
chmod 600 ca.key server.key
