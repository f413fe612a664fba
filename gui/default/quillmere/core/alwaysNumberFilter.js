angular.module('quillmere.core')
    .filter('alwaysNumber', function () {
        'use strict';
        return function (input) {
            return input === undefined || input === null ? 0 : input;
        };
    });
