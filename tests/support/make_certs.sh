#!/usr/bin/env bash
# Makes the certificates of the TLS tests in DIR: a CA, a server certificate
# from it for localhost, 127.0.0.1 and ::1, a second CA that trusts nothing,
# and a server chain through an intermediate CA.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=korvale test CA" -days 2 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
key other-ca.key
openssl req -x509 -new -key other-ca.key -subj "/CN=korvale other CA" -days 2 -out other-ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
key server.key
openssl req -new -key server.key -subj "/CN=localhost" -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
# A chain through an intermediate CA: the relay sends its certificate and the
# intermediate's; a bundle may hold just the intermediate.
key inter.key
openssl req -new -key inter.key -subj "/CN=korvale test intermediate" -out inter.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > inter.ext
openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile inter.ext -out inter.pem 2>/dev/null
key inter-server.key
openssl req -new -key inter-server.key -subj "/CN=localhost" -out inter-server.csr 2>/dev/null
openssl x509 -req -in inter-server.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 \
  -extfile server.ext -out inter-server.pem 2>/dev/null
cat inter-server.pem inter.pem > inter-chain.pem
